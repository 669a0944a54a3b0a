#include "git/history.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/os_error.h"
#include "util/program_file.h"
#include "util/text.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// File in a history directory naming the project folder it belongs to.
constexpr const char* kOwnerFile = "nimbrel-folder";

const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

std::string hex8(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// The folder as recorded in its history directory: trailing slashes do not
// make another folder.
std::string owner_key(const std::string& folder) {
    std::string s = folder;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string name_part(const std::string& text) {
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (!seg.empty() && seg != ".") parts.push_back(seg);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.empty() || parts.back() == "..") return "proyecto";
    return std::string(parts.back());
}

std::string normalise_for_hash(const std::string& text, bool fold_case) {
    std::string n = text;
    for (char& c : n)
        if (c == '/') c = '\\';
    while (!n.empty() && n.back() == '\\') n.pop_back();
    return fold_case ? to_lower(n) : n;
}

enum class Owner { Free, Unrecorded, Mine, Other };

Owner owner_of(const fs::path& dir, const std::string& key) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return Owner::Free;
    auto recorded = read_whole_file(dir / "info" / kOwnerFile);
    if (!recorded) return Owner::Unrecorded;
    return *recorded == key ? Owner::Mine : Owner::Other;
}

// The specified name first. When that directory belongs to another folder
// (the name's hash ignores case), alternatives that add a hash of the exact
// path are tried in a fixed order, so each folder always finds the same one.
fs::path resolve_history_dir(const std::string& folder) {
    const std::string base = history_dir_name(folder);
    const fs::path root = history_root();
    const std::string key = owner_key(folder);
    const std::string exact = hex8(history_hash(normalise_for_hash(utf8_lossy(folder), false)));
    std::optional<fs::path> available;
    for (int i = 0; i < 100; ++i) {
        fs::path candidate = root / (i == 0   ? base
                                     : i == 1 ? base + "-" + exact
                                              : base + "-" + exact + "-" + std::to_string(i));
        switch (owner_of(candidate, key)) {
        case Owner::Mine:
            return candidate;
        case Owner::Unrecorded:
            if (!available) available = candidate;
            break;
        case Owner::Free:
            if (!available) available = candidate;
            if (i > 0) return *available;
            break;
        case Owner::Other:
            break;
        }
    }
    return available ? *available : root / base;
}

}  // namespace

std::optional<std::string> read_whole_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return std::nullopt;
    return ss.str();
}

Status write_whole_file(const fs::path& p, std::string_view content) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return fail(os_error_words(errno));
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    const int write_errno = errno;
    if (std::fclose(f) != 0 && written) return fail(os_error_words(errno));
    if (!written) return fail(os_error_words(write_errno));
    return {};
}

Status write_file_atomically(const fs::path& p, std::string_view content) {
    // Unique to this call: two threads may write the same file at once.
    static std::atomic<std::uint64_t> serial{0};
    fs::path temporary = p;
    temporary += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
    if (auto w = write_whole_file(temporary, content); !w.ok()) {
        std::error_code ec;
        fs::remove(temporary, ec);
        return w;
    }
    std::error_code ec;
    fs::rename(temporary, p, ec);
    if (!ec) return {};
    const std::string message = os_error_words(ec);
    fs::remove(temporary, ec);
    return fail(message);
}

fs::path data_dir_from(const char* xdg_data_home, const std::optional<std::string>& home, const char* tmpdir) {
    fs::path base;
    if (xdg_data_home && xdg_data_home[0] == '/') {
        base = xdg_data_home;
    } else if (home) {
        base = fs::path(*home) / ".local" / "share";
    } else {
        base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    }
    return base / "Holvane" / "Nimbrel";
}

// Never a HOME that is empty or relative (home_folder() then asks the
// account database): that would put the data wherever the program happens
// to run, or, once such a HOME is dropped, in the shared temporary folder.
fs::path data_dir() { return data_dir_from(std::getenv("XDG_DATA_HOME"), home_folder(), env_value("TMPDIR")); }

fs::path history_root() { return data_dir() / "historial"; }

std::uint32_t history_hash(std::string_view normalised) {
    std::uint32_t h = 0x84222325u;
    for (unsigned char c : normalised) {
        h ^= c;
        h *= 0x1b3u;
    }
    return h;
}

std::string history_dir_name(const std::string& folder) {
    const std::string text = utf8_lossy(folder);
    return name_part(text) + "-" + hex8(history_hash(normalise_for_hash(text, true)));
}

fs::path history_dir(const std::string& folder) { return resolve_history_dir(folder); }

std::optional<fs::path> claim_history_dir(const std::string& folder) {
    fs::path dir = resolve_history_dir(folder);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    const std::string key = owner_key(folder);
    if (owner_of(dir, key) == Owner::Unrecorded && ensure_dir(dir / "info").ok())
        (void)write_whole_file(dir / "info" / kOwnerFile, key);
    return dir;
}

bool has_git_dir(const std::string& folder) {
    std::error_code ec;
    if (fs::is_directory(history_dir(folder), ec)) return true;
    return fs::exists(fs::symlink_status(fs::path(folder) / ".git", ec));
}

namespace {

// A pack, an index or a lock file's copy does not fit in less.
constexpr std::uint64_t kRoomBytes = 1024 * 1024;

bool full_at(const fs::path& at) {
    struct statvfs st {};
    if (statvfs(at.c_str(), &st) != 0) return false;
    // git runs as we do: the blocks kept for the superuser count only for one.
    const bool superuser = geteuid() == 0;
    const std::uint64_t blocks = superuser ? st.f_bfree : st.f_bavail;
    const std::uint64_t entries = superuser ? st.f_ffree : st.f_favail;
    // A file system without a count of file entries reports none at all.
    return blocks * st.f_frsize < kRoomBytes || (st.f_files > 0 && entries == 0);
}

}  // namespace

bool no_room_left(const std::string& folder) {
    if (full_at(folder)) return true;
    std::error_code ec;
    const fs::path hist = history_dir(folder);
    return full_at(fs::is_directory(hist, ec) ? hist : history_root());
}

Status ensure_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_words(ec));
    if (!fs::is_directory(dir, ec)) return fail(os_error_words(EEXIST));
    return {};
}

fs::path merge_head_path(const std::string& folder) {
    const fs::path hist = history_dir(folder);
    std::error_code ec;
    if (fs::is_directory(hist, ec)) return hist / "MERGE_HEAD";
    return fs::path(folder) / ".git" / "MERGE_HEAD";
}

bool merge_in_progress(const std::string& folder) {
    std::error_code ec;
    return fs::exists(merge_head_path(folder), ec);
}

}  // namespace nimbrel
