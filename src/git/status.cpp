#include "git/status.h"

#include <algorithm>
#include <filesystem>
#include <future>

#include "git/history.h"
#include "git/project_lock.h"
#include "git/refs.h"
#include "git/sparse.h"
#include "util/text.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// The summaries carry no final full stop, unlike the operations' messages.
constexpr const char* kDiskFullSummary = "No queda espacio en el disco";

// Red: a full disk needs the user before anything else can work, and grey
// would read as a lost connection.
void name_full_disk(RepoStatus& s) {
    s.light = StatusLight::Rojo;
    s.summary = kDiskFullSummary;
}

RepoStatus disk_full_status(bool online, bool silent) {
    RepoStatus s = unavailable_status(kDiskFullSummary);
    s.online = online;
    s.silent = silent;
    name_full_disk(s);
    return s;
}

std::vector<std::string> split_blanks(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

}  // namespace

Json to_json(const RepoStatus& s) {
    Json j = Json::object();
    j["light"] = light_name(s.light);
    j["branch"] = s.branch;
    j["ahead"] = s.ahead;
    j["behind"] = s.behind;
    j["changes"] = s.changes;
    j["published"] = s.published;
    j["online"] = s.online;
    j["summary"] = s.summary;
    j["defaultBranch"] = s.default_branch;
    j["onDefault"] = s.on_default;
    j["baseAhead"] = s.base_ahead;
    j["baseBehind"] = s.base_behind;
    j["version"] = s.version;
    j["sinceVersion"] = s.since_version;
    return j;
}

RepoStatus unavailable_status(std::string summary) {
    RepoStatus s;
    s.light = StatusLight::Gris;
    s.summary = std::move(summary);
    s.published = false;
    s.online = false;
    s.on_default = true;
    return s;
}

std::string count_phrase(std::uint64_t count, std::string_view singular, std::string_view plural) {
    if (count == 1) return "1 " + std::string(singular);
    return std::to_string(count) + " " + std::string(plural);
}

namespace {

const std::vector<std::string> kListingArgs = {"status", "--porcelain=v2", "--branch", "--untracked-files=all"};

// What the status listing says, plus the HEAD commit it was made at (empty
// before the first commit).
struct Listing {
    RepoStatus counts;
    std::uint32_t unmerged = 0;
    std::string head;
};

Listing parse_listing(std::string_view text) {
    Listing l;
    RepoStatus& s = l.counts;
    for_each_line(text, [&](std::string_view line) {
        if (starts_with(line, "# branch.head ")) {
            s.branch = trim(line.substr(14));
        } else if (starts_with(line, "# branch.oid ")) {
            const std::string oid = trim(line.substr(13));
            l.head = oid == "(initial)" ? std::string() : oid;
        } else if (starts_with(line, "# branch.ab ")) {
            s.published = true;
            for (const auto& token : split_blanks(line.substr(12))) {
                if (token[0] == '+') s.ahead = parse_u32(std::string_view(token).substr(1));
                else if (token[0] == '-') s.behind = parse_u32(std::string_view(token).substr(1));
            }
        } else if (starts_with(line, "u ")) {
            ++l.unmerged;
            ++s.changes;
        } else if (starts_with(line, "#")) {
        } else if (!is_blank(line)) {
            ++s.changes;
        }
    });
    return l;
}

void choose_light(RepoStatus& s, bool conflicted) {
    const bool local_work = s.changes > 0 || s.ahead > 0 || !s.published;
    if (conflicted) {
        s.light = StatusLight::Rojo;
        s.summary = "Hay cambios que chocan con los del servidor";
    } else if (!s.online) {
        s.light = StatusLight::Gris;
        s.summary = "Sin conexión con el servidor";
    } else if (s.behind > 0 && local_work) {
        s.light = StatusLight::Rojo;
        s.summary = "Tienes cambios y el servidor también: hay que integrarlos";
    } else if (s.behind > 0) {
        s.light = StatusLight::Azul;
        s.summary = count_phrase(s.behind, "novedad en el servidor", "novedades en el servidor");
    } else if (!local_work) {
        s.light = StatusLight::Verde;
        s.summary = "Todo al día";
    } else if (s.changes > 0) {
        s.light = StatusLight::Amarillo;
        s.summary = count_phrase(s.changes, "archivo modificado sin subir", "archivos modificados sin subir");
    } else {
        s.light = StatusLight::Amarillo;
        s.summary = s.published ? "Cambios guardados pendientes de subir" : "Versión de trabajo sin publicar";
    }
}

// The fields that depend on the commit graph and the refs only: the default
// branch, the nearest version on it, or the counts against it.
struct RefFields {
    std::string default_branch;
    std::string version;
    std::uint32_t since_version = 0;
    std::uint32_t base_behind = 0;
    std::uint32_t base_ahead = 0;
};

RefFields query_ref_fields(const GitIdentity& id, const std::string& folder, const std::string& branch) {
    RefFields f;
    f.default_branch = default_branch(id, folder);
    if (counts_as_default(branch, f.default_branch)) {
        auto described = run_git(id, folder, {"describe", "--tags", "--abbrev=0", "HEAD"});
        if (described.ok() && !trim(described.value()).empty()) {
            f.version = trim(described.value());
            auto since = run_git(id, folder, {"rev-list", "--count", "refs/tags/" + f.version + "..HEAD"});
            if (since.ok()) f.since_version = parse_u32(trim(since.value()));
        }
    } else {
        auto counts = run_git(id, folder, {"rev-list", "--left-right", "--count", "origin/" + f.default_branch + "...HEAD"});
        if (counts.ok()) {
            const auto parts = split_blanks(counts.value());
            if (parts.size() > 0) f.base_behind = parse_u32(parts[0]);
            if (parts.size() > 1) f.base_ahead = parse_u32(parts[1]);
        }
    }
    return f;
}

// The ref fields are kept in the history directory with everything they were
// computed from: the HEAD commit, the branch, every ref with its object and
// symbolic target, the remote HEAD's own file (for-each-ref leaves out one
// that points nowhere) and the shallow boundary. Any difference recomputes
// them, so a moved HEAD, tag or remote HEAD is never answered from the cache.
constexpr const char* kRefCacheFile = "nimbrel-refs";

std::string ref_cache_key(const fs::path& hist, const std::string& head, const std::string& branch,
                          const std::string& refs) {
    std::string key = "HEAD " + head + "\nbranch " + branch + "\n";
    key += "origin/HEAD " + read_whole_file(hist / "refs" / "remotes" / "origin" / "HEAD").value_or("-") + "\n";
    key += "shallow " + read_whole_file(hist / "shallow").value_or("-") + "\n";
    return key + refs;
}

std::optional<RefFields> cached_ref_fields(const fs::path& file, const std::string& key) {
    const auto text = read_whole_file(file);
    if (!text) return std::nullopt;
    const auto nul = text->find('\0');
    if (nul == std::string::npos || std::string_view(*text).substr(nul + 1) != key) return std::nullopt;
    std::vector<std::string> lines;
    for_each_line(std::string_view(*text).substr(0, nul), [&](std::string_view l) { lines.emplace_back(l); });
    // Five lines, each ended by a line feed.
    if (lines.size() != 6 || !lines[5].empty()) return std::nullopt;
    return RefFields{lines[0], lines[1], parse_u32(lines[2]), parse_u32(lines[3]), parse_u32(lines[4])};
}

void store_ref_fields(const fs::path& file, const std::string& key, const RefFields& f) {
    std::string text = f.default_branch + "\n" + f.version + "\n" + std::to_string(f.since_version) + "\n" +
                       std::to_string(f.base_behind) + "\n" + std::to_string(f.base_ahead) + "\n";
    text += '\0';
    text += key;
    // Renamed into place, so a reader sees the old content or the new, never half.
    (void)write_file_atomically(file, text);
}

}  // namespace

RepoStatus compute_status(const GitIdentity& id, const std::string& folder, bool fetch, bool server_silent) {
    std::error_code missing;
    if (!has_git_dir(folder) || !fs::is_directory(folder, missing))
        return unavailable_status(project_missing_message(folder));
    // A fetch writes refs: it waits for a running operation like one does.
    ProjectLock lock;
    if (fetch) {
        auto taken = lock_project(id, folder);
        if (!taken.ok()) return unavailable_status(taken.error());
        lock = std::move(taken).value();
    }
    adopt_git_dir(id, folder);
    std::error_code ec;
    const fs::path hist = history_dir(folder);
    const bool separate = fs::is_directory(hist, ec);
    if (separate) (void)keep_sparse_patterns(id, folder);

    bool online = fetch || !server_silent;
    bool disk_full = false;
    bool silent = false;
    if (fetch) {
        auto fetched = git_command(id, folder, {"fetch", "--prune", "--tags", "--quiet", "origin"});
        const bool fetched_ok = fetched.ok() && fetched->status == 0;
        // A transfer cut for silence fails to run at all rather than failing in git.
        const std::string failure = fetched_ok ? std::string()
                                    : fetched.ok() ? map_git_failure(folder, fetched->err)
                                                   : fetched.error();
        disk_full = failure == kDiskFullMessage;
        // The disk says nothing of the connection: a fetch that failed for
        // want of room here is read from git's words, silent as they would be
        // with room left, and online only when they show the server answered.
        const bool words = disk_full && fetched.ok();
        silent = failure == kServerSilentMessage || (words && server_went_silent(fetched->err));
        online = fetched_ok || (words && !silent && server_answered(fetched->err));
    }

    // The refs are listed beside the status listing, on another core: they are
    // all the ref fields need when nothing moved.
    std::future<Result<std::string>> refs;
    if (separate) {
        refs = std::async(std::launch::async, [&id, &folder] {
            return run_git(id, folder, {"for-each-ref", "--format=%(objectname) %(refname) %(symref)"});
        });
    }
    auto listed = run_git(id, folder, kListingArgs);
    Listing listing;
    if (listed.ok()) listing = parse_listing(listed.value());
    // The generated rules follow HEAD; the listing is taken again only when
    // new rules read differently from the ones it was made with.
    if (listed.ok() && separate && !listing.head.empty() && !rules_current(folder, listing.head)) {
        bool changed = false;
        (void)regenerate_rules(id, folder, listing.head, &changed);
        if (changed) {
            listed = run_git(id, folder, kListingArgs);
            if (listed.ok()) listing = parse_listing(listed.value());
        }
    }
    Result<std::string> ref_listing = refs.valid() ? refs.get() : Result<std::string>(fail(""));
    if (!listed.ok())
        return listed.error() == kDiskFullMessage ? disk_full_status(online, silent)
                                                  : unavailable_status(listed.error());

    RepoStatus s = std::move(listing.counts);
    s.online = online;
    s.silent = silent;
    const bool conflicted = merge_in_progress(folder) || listing.unmerged > 0;
    choose_light(s, conflicted);
    // The user is to free space before anything else, whatever the
    // connection: the disk is named over a lost server too.
    if (disk_full && !conflicted) name_full_disk(s);

    RefFields fields;
    if (ref_listing.ok() && !listing.head.empty()) {
        const fs::path file = hist / "info" / kRefCacheFile;
        const std::string key = ref_cache_key(hist, listing.head, s.branch, ref_listing.value());
        if (auto cached = cached_ref_fields(file, key)) {
            fields = std::move(*cached);
        } else {
            fields = query_ref_fields(id, folder, s.branch);
            store_ref_fields(file, key, fields);
        }
    } else {
        fields = query_ref_fields(id, folder, s.branch);
    }
    s.default_branch = std::move(fields.default_branch);
    s.on_default = counts_as_default(s.branch, s.default_branch);
    s.version = std::move(fields.version);
    s.since_version = fields.since_version;
    s.base_behind = fields.base_behind;
    s.base_ahead = fields.base_ahead;
    return s;
}

}  // namespace nimbrel
