#include "git/history.h"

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
    if (!f) return fail(std::strerror(errno));
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    const int write_errno = errno;
    if (std::fclose(f) != 0 && written) return fail(std::strerror(errno));
    if (!written) return fail(std::strerror(write_errno));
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
    const std::string message = ec.message();
    fs::remove(temporary, ec);
    return fail(message);
}

fs::path data_dir() {
    fs::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME")) {
        base = fs::path(home) / ".local" / "share";
    } else {
        const char* tmp = env_value("TMPDIR");
        base = tmp ? tmp : "/tmp";
    }
    return base / "Holvane" / "Nimbrel";
}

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

Status ensure_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    if (!fs::is_directory(dir, ec)) return fail(std::strerror(EEXIST));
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

void adopt_git_dir(const GitIdentity& id, const std::string& folder) {
    const fs::path dot_git = fs::path(folder) / ".git";
    std::error_code ec;
    if (!fs::is_directory(dot_git, ec)) return;
    const fs::path hist = history_dir(folder);
    if (fs::exists(fs::symlink_status(hist, ec))) return;
    if (!ensure_dir(history_root()).ok()) return;
    fs::rename(dot_git, hist, ec);
    if (ec) return;
    (void)git_sparse_set(id, folder);
}

Status git_sparse_set(const GitIdentity& id, const std::string& folder) {
    std::vector<std::string> args = {"sparse-checkout", "set", "--no-cone"};
    for (auto p : sparse_patterns) args.emplace_back(p);
    auto r = run_git(id, folder, args);
    if (!r.ok()) return r.failure();
    return {};
}

std::string literal_dir(std::string_view dir) {
    std::string out;
    for (char c : dir) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += '?';
            continue;
        }
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string rebase_pattern(std::string_view dir, std::string_view pattern) {
    std::string_view kept;
    if (ends_with(pattern, "/")) {
        pattern.remove_suffix(1);
        kept = "/";
    }
    std::string out = "/" + literal_dir(dir);
    if (starts_with(pattern, "/")) {
        pattern.remove_prefix(1);
        out += "/";
    } else if (contains(pattern, "/")) {
        out += "/";
    } else {
        out += "/**/";
    }
    out += pattern;
    out += kept;
    return out;
}

std::string rebase_ignore_line(std::string_view dir, std::string_view line) {
    if (dir.empty()) return std::string(line);
    if (starts_with(line, "!")) return "!" + rebase_pattern(dir, line.substr(1));
    return rebase_pattern(dir, line);
}

std::optional<std::string> rebase_attributes_line(std::string_view dir, std::string_view line) {
    if (dir.empty()) return std::string(line);
    if (starts_with(line, "[attr]")) return std::nullopt;
    // Split at the first white-space code point.
    std::size_t split = line.size(), after = line.size();
    for (std::size_t i = 0; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
        const std::u32string cp = to_u32(line.substr(i, len));
        if (cp.size() == 1 && is_unicode_space(cp[0])) {
            split = i;
            after = std::min(line.size(), i + len);
            break;
        }
        i += len;
    }
    std::string pattern = rebase_pattern(dir, line.substr(0, split));
    // git ends an attributes pattern at a blank unless it is written quoted.
    if (contains(pattern, " ")) {
        std::string quoted = "\"";
        for (char c : pattern) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        pattern = quoted + "\"";
    }
    return pattern + " " + trim(line.substr(after));
}

Status keep_sparse_patterns(const GitIdentity& id, const std::string& folder) {
    const fs::path hist = history_dir(folder);
    std::error_code ec;
    if (!fs::is_directory(hist, ec)) return {};

    std::string wanted;
    for (auto p : sparse_patterns) {
        if (!wanted.empty()) wanted += '\n';
        wanted += p;
    }
    std::string current;
    const std::string text = read_whole_file(hist / "info" / "sparse-checkout").value_or("");
    for_each_line(text, [&](std::string_view raw) {
        const std::string line = trim(raw);
        if (line.empty()) return;
        if (!current.empty()) current += '\n';
        current += line;
    });
    if (current != wanted) return git_sparse_set(id, folder);
    return {};
}

bool rules_current(const std::string& folder, const std::string& head) {
    const auto marker = read_whole_file(history_dir(folder) / "info" / "nimbrel-head");
    return marker && trim(*marker) == head;
}

Status regenerate_rules(const GitIdentity& id, const std::string& folder, const std::string& head,
                        bool* changed) {
    const fs::path info = history_dir(folder) / "info";
    // -z: names are listed as they are, never C-quoted.
    auto listed = run_git(id, folder, {"ls-tree", "-r", "-z", "--name-only", "HEAD"});
    const std::string listing = listed.ok() ? std::move(listed).value() : std::string();
    std::string ignore, attributes;
    for (const std::string& path : split_nul(listing)) {
        const std::string_view whole = path;
        const auto slash = whole.rfind('/');
        const std::string_view dir = slash == std::string_view::npos ? std::string_view() : whole.substr(0, slash);
        const std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
        const bool is_ignore = name == ".gitignore";
        if (!is_ignore && name != ".gitattributes") continue;
        auto content = run_git(id, folder, {"show", "HEAD:" + path});
        if (!content.ok()) continue;
        std::string& out = is_ignore ? ignore : attributes;
        // A line break in the name must not start a rule after the comment.
        std::string shown = path;
        std::replace_if(shown.begin(), shown.end(), [](char c) { return c == '\n' || c == '\r'; }, '?');
        out += "# " + shown + "\n";
        for_each_line(content.value(), [&](std::string_view line) {
            while (ends_with(line, "\r")) line.remove_suffix(1);
            if (is_blank(line) || line.front() == '#') return;
            if (is_ignore) {
                out += rebase_ignore_line(dir, line) + "\n";
            } else if (auto rewritten = rebase_attributes_line(dir, trim(line))) {
                out += *rewritten + "\n";
            }
        });
    }

    ignore.insert(0, kGeneratedHeader);
    attributes.insert(0, kGeneratedHeader);
    if (changed)
        *changed = read_whole_file(info / "exclude") != ignore || read_whole_file(info / "attributes") != attributes;
    if (auto made = ensure_dir(info); !made.ok()) return made;
    if (auto w = write_whole_file(info / "exclude", ignore); !w.ok()) return w;
    if (auto w = write_whole_file(info / "attributes", attributes); !w.ok()) return w;
    return write_whole_file(info / "nimbrel-head", head);
}

Status apply_sparse_checkout(const GitIdentity& id, const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(history_dir(folder), ec)) return {};
    if (auto kept = keep_sparse_patterns(id, folder); !kept.ok()) return kept;
    const std::string head = head_commit(id, folder);
    if (head.empty() || rules_current(folder, head)) return {};
    return regenerate_rules(id, folder, head);
}

}  // namespace nimbrel
