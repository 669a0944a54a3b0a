#include "util/program_file.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

extern char** environ;

namespace nimbrel {

namespace {

constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

// A variable naming places where code or settings are found.
struct PlaceVariable {
    std::string_view name;
    // What parts its value into places (kept ones are joined with the first);
    // none: the whole value is one place.
    std::string_view separators;
    // A name without a slash is a library the loader searches for like any
    // needed one, never a file of the current folder.
    bool bare_names = false;
    // The value when no place is left; none: the variable is dropped.
    const char* fallback = nullptr;
};

constexpr PlaceVariable kPlaceVariables[] = {
    {"PATH", ":", false, kDefaultSearchPath},
    // The loader parts this one at semicolons too.
    {"LD_LIBRARY_PATH", ":;"},
    {"LD_PRELOAD", ": ", true},
    {"LD_AUDIT", ":", true},
    {"GCONV_PATH", ":"},
    // git puts it in front of its children's PATH, where each colon starts
    // an entry of its own.
    {"GIT_EXEC_PATH", ":"},
    {"HOME", ""},
    {"XDG_CONFIG_HOME", ""},
    {"XDG_DATA_HOME", ""},
    {"XDG_STATE_HOME", ""},
    {"XDG_CACHE_HOME", ""},
    // Where the desktop's programs look for their settings, applications and
    // launchers, such as the folder opener's choice of program.
    {"XDG_CONFIG_DIRS", ":"},
    {"XDG_DATA_DIRS", ":"},
    {"GIT_CONFIG_GLOBAL", ""},
    {"GIT_CONFIG_SYSTEM", ""},
    {"GIT_CONFIG", ""},
    {"GIT_TEMPLATE_DIR", ""},
};

// Calls `each` with every entry of `value` parted at any of `separators`.
template <class F>
void for_each_entry(std::string_view value, std::string_view separators, F each) {
    while (true) {
        const std::size_t end = separators.empty() ? std::string_view::npos : value.find_first_of(separators);
        each(value.substr(0, end));
        if (end == std::string_view::npos) return;
        value.remove_prefix(end + 1);
    }
}

const PlaceVariable* place_variable(std::string_view name) {
    for (const auto& v : kPlaceVariables)
        if (v.name == name) return &v;
    return nullptr;
}

std::optional<std::string> only_absolute_places(const PlaceVariable& v, std::string_view value) {
    std::string kept;
    for_each_entry(value, v.separators, [&](std::string_view entry) {
        const bool absolute = !entry.empty() && entry.front() == '/';
        const bool bare = !entry.empty() && entry.find('/') == std::string_view::npos;
        if (!absolute && !(v.bare_names && bare)) return;
        if (!kept.empty()) kept += v.separators.front();
        kept += entry;
    });
    if (!kept.empty()) return kept;
    if (v.fallback) return std::string(v.fallback);
    return std::nullopt;
}

std::optional<std::string_view> own_variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string_view>(value) : std::nullopt;
}

}  // namespace

Result<std::string, int> find_program_file(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    // The same folders the programs we start look in.
    int err = ENOENT;
    std::optional<std::string> found;
    for_each_entry(program_search_path(), ":", [&](std::string_view dir) {
        if (found) return;
        std::string candidate = std::string(dir) + "/" + program;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) found = std::move(candidate);
            else err = EACCES;
        }
    });
    if (found) return std::move(*found);
    return fail_with(err);
}

std::string program_search_path() { return *child_variable("PATH", own_variable("PATH")); }

std::optional<std::string> child_variable(std::string_view name, std::optional<std::string_view> value) {
    const PlaceVariable* v = place_variable(name);
    if (!v) return value ? std::optional<std::string>(*value) : std::nullopt;
    return only_absolute_places(*v, value.value_or(""));
}

void keep_environment_places_absolute() {
    for (const auto& v : kPlaceVariables) {
        const std::string name(v.name);
        const auto value = child_variable(name, own_variable(name.c_str()));
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            env.emplace_back(entry);
            continue;
        }
        const std::string_view name = entry.substr(0, equals);
        // Set below, whether or not we have it.
        if (name == "PATH") continue;
        if (const auto value = child_variable(name, entry.substr(equals + 1)))
            env.push_back(std::string(name) + "=" + *value);
    }
    env.push_back("PATH=" + program_search_path());
    return env;
}

std::vector<char*> environment_pointers(std::vector<std::string>& env) {
    std::vector<char*> p;
    p.reserve(env.size() + 1);
    for (auto& v : env) p.push_back(v.data());
    p.push_back(nullptr);
    return p;
}

std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home);
    // HOME missing, empty or relative: the account's own folder, never one
    // read against wherever we were started.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir && found->pw_dir[0] == '/') return std::string(found->pw_dir);
    return std::nullopt;
}

std::string neutral_start_folder() {
    const auto home = home_folder();
    struct stat st {};
    if (home && stat(home->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(home->c_str(), X_OK) == 0)
        return *home;
    return "/";
}

void move_to_neutral_start_folder() {
    if (chdir(neutral_start_folder().c_str()) != 0) (void)!chdir("/");
}

Result<pid_t, int> start_program(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty()) return fail_with(ENOENT);
    // Named from the folder we run in, before the start moves elsewhere.
    std::error_code ec;
    std::string file = std::filesystem::absolute(program, ec).string();
    if (ec) return fail_with(ec.value());
    std::vector<std::string> words = args;
    std::vector<char*> argv = environment_pointers(words);
    auto env = child_environment();
    const std::string folder = neutral_start_folder();
    posix_spawn_file_actions_t actions;
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail_with(rc);
    int rc = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    if (rc == 0) rc = posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), environment_pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail_with(rc);
    return pid;
}

}  // namespace nimbrel
