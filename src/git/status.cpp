#include "git/status.h"

#include <algorithm>
#include <limits>

#include "git/history.h"
#include "git/project_lock.h"
#include "util/text.h"

namespace nimbrel {

namespace {

constexpr const char* kLightNames[] = {"verde", "amarillo", "azul", "rojo", "gris"};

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

const char* light_name(StatusLight light) {
    const auto i = static_cast<std::size_t>(light);
    return i < std::size(kLightNames) ? kLightNames[i] : "gris";
}

std::optional<StatusLight> light_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kLightNames); ++i)
        if (name == kLightNames[i]) return static_cast<StatusLight>(i);
    return std::nullopt;
}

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

RepoStatus repo_status_from_json(const Json& j) {
    RepoStatus s;
    if (!j.is_object()) return s;
    auto str = [&](const char* k, std::string& out) {
        if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
    };
    auto num = [&](const char* k, std::uint32_t& out) {
        if (auto it = j.find(k); it != j.end() && it->is_number_unsigned()) {
            const auto v = it->get<std::uint64_t>();
            if (v <= std::numeric_limits<std::uint32_t>::max()) out = static_cast<std::uint32_t>(v);
        }
    };
    auto flag = [&](const char* k, bool& out) {
        if (auto it = j.find(k); it != j.end() && it->is_boolean()) out = it->get<bool>();
    };
    std::string light;
    str("light", light);
    s.light = light_from_name(light).value_or(StatusLight::Gris);
    str("branch", s.branch);
    num("ahead", s.ahead);
    num("behind", s.behind);
    num("changes", s.changes);
    flag("published", s.published);
    flag("online", s.online);
    str("summary", s.summary);
    str("defaultBranch", s.default_branch);
    flag("onDefault", s.on_default);
    num("baseAhead", s.base_ahead);
    num("baseBehind", s.base_behind);
    str("version", s.version);
    num("sinceVersion", s.since_version);
    return s;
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

std::string default_branch(const GitIdentity& id, const std::string& folder) {
    if (auto r = run_git(id, folder, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"}); r.ok()) {
        const std::string ref = trim(r.value());
        if (starts_with(ref, "origin/") && ref.size() > 7) return ref.substr(7);
    }
    for (const char* name : {"main", "master"}) {
        if (git_ok(id, folder, {"show-ref", "--verify", "--quiet", std::string("refs/remotes/origin/") + name}))
            return name;
    }
    return "main";
}

std::map<std::string, RefPlaces> list_ref_places(const GitIdentity& id, const std::string& folder) {
    auto r = run_git(id, folder, {"for-each-ref", "--format=%(refname)", "refs/heads", "refs/remotes/origin"});
    std::map<std::string, RefPlaces> places;
    if (r.ok()) {
        for_each_line(r.value(), [&](std::string_view raw) {
            const std::string line = trim(raw);
            std::string_view name = line;
            const bool local = starts_with(name, "refs/heads/");
            if (local) name.remove_prefix(11);
            else if (starts_with(name, "refs/remotes/origin/")) name.remove_prefix(20);
            else return;
            if (name.empty() || name == "HEAD") return;
            RefPlaces& where = places[std::string(name)];
            (local ? where.local : where.remote) = true;
        });
    }
    return places;
}

std::vector<std::string> list_refs(const GitIdentity& id, const std::string& folder) {
    std::vector<std::string> names;
    for (auto& [name, where] : list_ref_places(id, folder)) names.push_back(name);
    return names;
}

RepoStatus compute_status(const GitIdentity& id, const std::string& folder, bool fetch) {
    if (!has_git_dir(folder)) return unavailable_status("No se encuentra el proyecto en " + folder);
    // A fetch writes refs: it waits for a running operation like one does.
    ProjectLock lock;
    if (fetch) {
        auto taken = lock_project(id, folder);
        if (!taken.ok()) return unavailable_status(taken.error());
        lock = std::move(taken).value();
    }
    adopt_git_dir(id, folder);
    (void)apply_sparse_checkout(id, folder);

    RepoStatus s;
    s.online = true;
    if (fetch) s.online = git_ok(id, folder, {"fetch", "--prune", "--tags", "--quiet", "origin"});

    auto listing = run_git(id, folder, {"status", "--porcelain=v2", "--branch", "--untracked-files=all"});
    if (!listing.ok()) return unavailable_status(listing.error());

    std::uint32_t unmerged = 0;
    for_each_line(listing.value(), [&](std::string_view line) {
        if (starts_with(line, "# branch.head ")) {
            s.branch = trim(line.substr(14));
        } else if (starts_with(line, "# branch.ab ")) {
            s.published = true;
            for (const auto& token : split_blanks(line.substr(12))) {
                if (token[0] == '+') s.ahead = parse_u32(std::string_view(token).substr(1));
                else if (token[0] == '-') s.behind = parse_u32(std::string_view(token).substr(1));
            }
        } else if (starts_with(line, "u ")) {
            ++unmerged;
            ++s.changes;
        } else if (starts_with(line, "#")) {
        } else if (!is_blank(line)) {
            ++s.changes;
        }
    });

    const bool merging = merge_in_progress(folder);
    const bool local_work = s.changes > 0 || s.ahead > 0 || !s.published;

    if (merging || unmerged > 0) {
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

    s.default_branch = default_branch(id, folder);
    s.on_default = s.branch == s.default_branch || s.branch.empty() || s.branch == "(detached)";
    if (s.on_default) {
        auto described = run_git(id, folder, {"describe", "--tags", "--abbrev=0", "HEAD"});
        if (described.ok() && !trim(described.value()).empty()) {
            s.version = trim(described.value());
            auto since = run_git(id, folder, {"rev-list", "--count", "refs/tags/" + s.version + "..HEAD"});
            if (since.ok()) s.since_version = parse_u32(trim(since.value()));
        }
    } else {
        auto counts = run_git(id, folder, {"rev-list", "--left-right", "--count", "origin/" + s.default_branch + "...HEAD"});
        if (counts.ok()) {
            const auto parts = split_blanks(counts.value());
            if (parts.size() > 0) s.base_behind = parse_u32(parts[0]);
            if (parts.size() > 1) s.base_ahead = parse_u32(parts[1]);
        }
    }
    return s;
}

}  // namespace nimbrel
