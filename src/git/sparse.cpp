/*
 * Keeps a project's git history in a directory outside its folder and shapes the working copy git
 * sees there. adopt_git_dir moves an in-folder .git into that directory and turns on the sparse
 * patterns. apply_sparse_checkout first brings info/sparse-checkout back to those patterns. It
 * then rebuilds info/exclude and info/attributes from every .gitignore and .gitattributes at HEAD,
 * each rule rewritten to mean the same from the repository root. The info/nimbrel-head marker is
 * written last, so rules_current is true only once both rule files were written for that commit.
 */
#include "git/sparse.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "git/history.h"
#include "util/text.h"

namespace nimbrel {

namespace fs = std::filesystem;

void adopt_git_dir(const GitIdentity& id, const std::string& folder) {
    const fs::path dot_git = fs::path(folder) / ".git";
    std::error_code ec;
    if (!fs::is_directory(dot_git, ec)) return;
    const fs::path hist = history_dir(folder);
    // symlink_status also counts a dangling link, so an existing history entry of any kind is
    // never replaced.
    if (fs::exists(fs::symlink_status(hist, ec))) return;
    if (!ensure_dir(history_root()).ok()) return;
    // On a failed move .git stays where it was and the sparse patterns are left untouched.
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
        // Example: "a*b" becomes "a\*b", which matches only a directory of that exact name.
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string rebase_pattern(std::string_view dir, std::string_view pattern) {
    std::string_view kept;
    // The trailing slash is set aside and added back, so a directory-only rule stays
    // directory-only after the prefix is added.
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
    // An empty dir means the top-level file, whose rules already read from the root.
    if (dir.empty()) return std::string(line);
    if (starts_with(line, "!")) return "!" + rebase_pattern(dir, line.substr(1));
    return rebase_pattern(dir, line);
}

std::optional<std::string> rebase_attributes_line(std::string_view dir, std::string_view line) {
    if (dir.empty()) return std::string(line);
    // Only the top-level file keeps macro definitions; the dir.empty() test above already returned
    // those lines unchanged.
    if (starts_with(line, "[attr]")) return std::nullopt;
    // Split at the first white-space code point.
    std::size_t split = line.size(), after = line.size();
    for (std::size_t i = 0; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        // Sequence length from the UTF-8 lead byte: 0xC3 (110xxxxx) gives 2, 0xE2 gives 3.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
        const std::u32string cp = to_u32(line.substr(i, len));
        if (cp.size() == 1 && is_unicode_space(cp[0])) {
            split = i;
            // min keeps a sequence cut short at the end of the line from pointing past it.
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
    // The attributes after the pattern are trimmed and joined back with a single space.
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
    // A missing file reads as empty, which never equals the six patterns, so they get set.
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
    // A failed listing still writes both files, each holding only the header.
    const std::string listing = listed.ok() ? std::move(listed).value() : std::string();
    std::string ignore, attributes;
    for (const std::string& path : split_nul(listing)) {
        const std::string_view whole = path;
        const auto slash = whole.rfind('/');
        // Example: "a/b/.gitignore" gives dir "a/b" and name ".gitignore".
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
    // The marker is written last: if an earlier write fails, the old marker stays and the next
    // call regenerates.
    return write_whole_file(info / "nimbrel-head", head);
}

Status apply_sparse_checkout(const GitIdentity& id, const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(history_dir(folder), ec)) return {};
    if (auto kept = keep_sparse_patterns(id, folder); !kept.ok()) return kept;
    const std::string head = head_commit(id, folder);
    // Before the first commit there is no HEAD to read rules from, so nothing is generated.
    if (head.empty() || rules_current(folder, head)) return {};
    return regenerate_rules(id, folder, head);
}

}  // namespace nimbrel
