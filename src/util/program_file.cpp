#include "util/program_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

extern char** environ;

namespace nimbrel {

namespace {

constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

// Calls `each` with every entry of a PATH value.
template <class F>
void for_each_entry(std::string_view dirs, F each) {
    while (true) {
        const std::size_t colon = dirs.find(':');
        each(dirs.substr(0, colon));
        if (colon == std::string_view::npos) return;
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace

Result<std::string, int> find_program_file(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    // The same folders the programs we start look in.
    int err = ENOENT;
    std::optional<std::string> found;
    for_each_entry(program_search_path(), [&](std::string_view dir) {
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

std::string absolute_path_entries(std::string_view path) {
    std::string kept;
    for_each_entry(path, [&](std::string_view dir) {
        if (dir.empty() || dir.front() != '/') return;
        if (!kept.empty()) kept += ':';
        kept += dir;
    });
    return kept;
}

std::string program_search_path() {
    const char* path = std::getenv("PATH");
    std::string kept = absolute_path_entries(path ? path : "");
    return kept.empty() ? kDefaultSearchPath : kept;
}

void keep_program_search_path_absolute() { ::setenv("PATH", program_search_path().c_str(), 1); }

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 5) != "PATH=") env.emplace_back(*e);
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

}  // namespace nimbrel
