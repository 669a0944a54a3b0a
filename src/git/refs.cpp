/*
 * Answers questions about refs by running git through run_git and git_ok and reading its trimmed
 * output. Nothing is cached, so each call costs one or more git runs. default_branch feeds
 * branch_place's on_default, and list_refs is built from list_ref_places.
 */
#include "git/refs.h"

#include "git/history.h"
#include "util/text.h"

namespace nimbrel {

// Tries origin's symbolic HEAD first, then whichever of main or master exists on origin, else
// "main". For example "origin/develop" gives "develop", while a bare "origin/" (size 7) falls
// through.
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

bool counts_as_default(const std::string& branch, const std::string& default_name) {
    return branch == default_name || branch.empty() || branch == "(detached)";
}

BranchPlace branch_place(const GitIdentity& id, const std::string& folder) {
    BranchPlace place;
    if (!has_git_dir(folder)) return place;
    // Named as the status listing names it: below refs/heads/ without the
    // prefix, any other symbolic target in full, "(detached)" otherwise.
    auto head = run_git(id, folder, {"symbolic-ref", "--quiet", "HEAD"});
    // symbolic-ref fails both on a detached HEAD and outside a repository; rev-parse --git-dir
    // tells them apart. Without a repository the default place (on_default true) is returned.
    if (!head.ok()) {
        if (!git_ok(id, folder, {"rev-parse", "--git-dir"})) return place;
        place.branch = "(detached)";
        return place;
    }
    const std::string ref = trim(head.value());
    place.branch = starts_with(ref, "refs/heads/") ? ref.substr(11) : ref;
    place.on_default = counts_as_default(place.branch, default_branch(id, folder));
    return place;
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
            // origin/HEAD is skipped. A name found both locally and on origin lands in one map
            // entry with both flags set.
            if (name.empty() || name == "HEAD") return;
            RefPlaces& where = places[std::string(name)];
            (local ? where.local : where.remote) = true;
        });
    }
    return places;
}

std::vector<std::string> list_refs(const GitIdentity& id, const std::string& folder) {
    std::vector<std::string> names;
    // The map's order makes the names sorted and unique.
    for (auto& [name, where] : list_ref_places(id, folder)) names.push_back(name);
    return names;
}

}  // namespace nimbrel
