#pragma once
// What the benches share: medians, and a command world holding many projects
// served by the test Gitea server, each cloned and registered the way the
// page adds one (the add_project command).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/command_world.h"

namespace nimbrel::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The load average of the last 1, 5 and 15 minutes, as /proc shows it.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The repository name of project `i` (from 1): "p01", "p02", ...
inline std::string project_repo(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%02d", i);
    return name;
}

// Creates equipo/p01..equipo/p<count> on the world's server (each with a first
// commit) and adds each as a project below `parent`, in order.
inline void add_served_projects(test::CommandWorld& world, int count, const std::filesystem::path& parent) {
    std::filesystem::create_directories(parent);
    for (int i = 1; i <= count; ++i) {
        const std::string repo = project_repo(i);
        world.gitea().create_repo("equipo", repo);
        const CommandAnswer added = world.call(
            "add_project", {{"fullName", "equipo/" + repo},
                            {"owner", "equipo"},
                            {"repo", repo},
                            {"cloneUrl", world.gitea().clone_url("equipo", repo)},
                            {"parent", parent.string()}});
        if (!added.ok) throw std::runtime_error("add_project " + repo + ": " + added.body);
    }
}

}  // namespace nimbrel::bench
