/*
 * Implements the git side of working versions: listing local and origin branches with how many
 * commits each has beyond the server's default branch, and creating, switching and deleting them.
 * The three changing operations take the project lock before they change anything and hold it
 * until they return. Each rejects a name that looks like an option before it reaches git as an
 * argument. Create and delete fetch first, ignoring a failed fetch, so their checks against origin
 * refs see the newest state available.
 */
#include "git/branches.h"

#include <algorithm>

#include "git/operations.h"
#include "git/project_lock.h"
#include "git/refs.h"
#include "git/status.h"
#include "util/text.h"

namespace nimbrel {

namespace {

constexpr const char* kInvalidName = "Ese nombre no es válido. Usa letras, números y guiones.";

bool ref_exists(const GitIdentity& id, const std::string& folder, const std::string& ref) {
    // Only the exit status is read, so `ref` must be a full ref such as refs/heads/x rather than a
    // short name.
    return git_ok(id, folder, {"show-ref", "--verify", "--quiet", ref});
}

std::string quoted(const std::string& name) { return "«" + name + "»"; }

}  // namespace

Json to_json(const BranchInfo& branch) {
    Json j = Json::object();
    j["name"] = branch.name;
    j["local"] = branch.local;
    j["remote"] = branch.remote;
    j["unmerged"] = branch.unmerged;
    return j;
}

std::vector<BranchInfo> git_list_branches(const GitIdentity& id, const std::string& folder) {
    const std::string base = default_branch(id, folder);
    std::vector<BranchInfo> list;
    for (const auto& [name, where] : list_ref_places(id, folder)) {
        BranchInfo info;
        info.name = name;
        info.local = where.local;
        info.remote = where.remote;
        // The default branch keeps unmerged at 0. For any other branch the local ref is used when
        // both copies exist, and rev-list counts the commits it has that origin/<base> lacks; a
        // branch three commits past its fork point gives 3. If the count fails, for example with
        // no origin/<base>, the value stays 0.
        if (name != base) {
            std::string ref = info.local ? "refs/heads/" + name : "refs/remotes/origin/" + name;
            auto count = run_git(id, folder, {"rev-list", "--count", "origin/" + base + ".." + ref});
            if (count.ok()) info.unmerged = parse_u32(trim(count.value()));
        }
        list.push_back(std::move(info));
    }
    return list;
}

GitResult<OpResult> git_create_branch(const GitIdentity& id, const std::string& folder,
                                      const std::string& raw_name) {
    // Surrounding whitespace is dropped, so " fix " creates "fix". An empty name is refused before
    // git runs.
    const std::string name = trim(raw_name);
    if (name.empty()) return fail("Indica un nombre para la versión de trabajo.");
    if (looks_like_option(name)) return fail(kInvalidName);
    // A check that could not run says why, not that the name is wrong.
    auto checked = git_command(id, folder, {"check-ref-format", "--branch", name});
    if (!checked.ok()) return checked.failure();
    // A nonzero exit means git judged the name invalid as a branch name.
    if (checked->status != 0) return fail(kInvalidName);
    auto lock = lock_project(id, folder);
    if (!lock.ok()) return lock.failure();
    (void)fetch_origin(id, folder);
    auto names = list_refs(id, folder);
    if (std::find(names.begin(), names.end(), name) != names.end())
        return fail("Ya existe una versión de trabajo con ese nombre.");

    RepoStatus status = compute_status(id, folder, false);
    GitResult<std::string> switched = std::string();
    // From the default branch, the new branch starts at the current commit and carries uncommitted
    // changes along. From any other branch, it starts at origin/<default> with no upstream, so
    // unsaved changes are refused first.
    if (status.on_default) {
        switched = run_git(id, folder, {"switch", "-c", name});
    } else {
        if (status.changes > 0) return fail("Guarda tus cambios antes de crear otra versión de trabajo.");
        switched = run_git(id, folder, {"switch", "--no-track", "-c", name, "origin/" + status.default_branch});
    }
    if (!switched.ok()) return switched.failure();
    return OpResult::success("Versión de trabajo " + quoted(name) + " creada. Se publicará al guardar y subir.");
}

GitResult<OpResult> git_switch_branch(const GitIdentity& id, const std::string& folder,
                                      const std::string& name) {
    auto lock = lock_project(id, folder);
    if (!lock.ok()) return lock.failure();
    RepoStatus status = compute_status(id, folder, false);
    // This comparison comes before the changes check, so asking for the current branch succeeds
    // even with unsaved changes.
    if (name == status.branch) return OpResult::success("Ya estás en " + quoted(name) + ".");
    if (status.changes > 0)
        return fail("Tienes cambios sin guardar. Guárdalos y súbelos antes de cambiar de versión de trabajo.");
    if (looks_like_option(name)) return fail(kInvalidName);
    auto switched = run_git(id, folder, {"switch", name});
    if (!switched.ok()) return switched.failure();
    return OpResult::success("Ahora trabajas en " + quoted(name) + ".");
}

GitResult<OpResult> git_delete_branch(const GitIdentity& id, const std::string& folder,
                                      const std::string& name) {
    auto lock = lock_project(id, folder);
    if (!lock.ok()) return lock.failure();
    (void)fetch_origin(id, folder);
    RepoStatus status = compute_status(id, folder, false);
    if (name == status.default_branch) return fail("La versión principal no se puede borrar.");
    if (name == status.branch) return fail("Estás trabajando en esta versión. Cambia a otra antes de borrarla.");
    if (looks_like_option(name)) return fail(kInvalidName);
    // The server copy is deleted before the local one; if the push fails, the local branch
    // remains. When neither ref exists, the call still reports success.
    if (ref_exists(id, folder, "refs/remotes/origin/" + name)) {
        auto pushed = run_git(id, folder, {"push", "--quiet", "origin", "--delete", name});
        if (!pushed.ok()) return pushed.failure();
    }
    if (ref_exists(id, folder, "refs/heads/" + name)) {
        auto deleted = run_git(id, folder, {"branch", "-D", name});
        if (!deleted.ok()) return deleted.failure();
    }
    return OpResult::success("Se ha borrado la versión de trabajo " + quoted(name) + ".");
}

}  // namespace nimbrel
