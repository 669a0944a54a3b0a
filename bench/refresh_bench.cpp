// Cost of a whole refresh against the git work it needs.
//
//   refresh_bench [projects] [runs]     50 and 7 by default
//
// Run it by hand inside a session bus with an unlocked keyring (as the tests
// run). Puts `projects` up-to-date projects of ana's on the test Gitea server,
// cloned the program's way, then times the refresh_now command over all of
// them against a shell loop that runs, project after project, the same
// fetch and a bare `git status`, alternating the two, and prints medians,
// their ratio and the load average.
#include <cstdlib>
#include <fstream>

#include "bench_world.h"
#include "git/history.h"
#include "git/runner.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 50;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (count <= 0 || runs <= 0) {
        std::fprintf(stderr, "uso: refresh_bench [proyectos] [repeticiones]\n");
        return 2;
    }
    std::printf("load average at start: %s\n", bench::load_average().c_str());

    auto start = std::chrono::steady_clock::now();
    test::CommandWorldOptions options;
    options.with_project = false;
    test::CommandWorld world(options);
    bench::add_served_projects(world, count, world.env().root() / "proyectos");
    std::printf("%d projects cloned in %.1f s\n", count, bench::seconds_since(start));

    // The loop does what the program must: the same fetch with the same
    // credentials, then the plainest status, one project after the other.
    std::string script;
    for (const auto& project : config_snapshot(*world.state()).projects) {
        const std::string where = "GIT_DIR=" + quoted(history_dir(project.path).string()) +
                                  " GIT_WORK_TREE=" + quoted(project.path);
        script += where + " git fetch --prune --tags --quiet origin\n";
        script += where + " git status >/dev/null\n";
    }
    const std::map<std::string, std::string> loop_env = {
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "http." + world.gitea().base_url() + ".extraHeader"},
        {"GIT_CONFIG_VALUE_0", test::TestGitea::git_auth_header("ana", world.token())},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"LC_ALL", "C"},
    };
    auto run_loop = [&] {
        const auto r = test::run_process({"sh", "-e", "-c", script}, "", loop_env);
        if (r.status != 0) throw std::runtime_error("the shell loop failed: " + r.err);
    };
    auto run_refresh = [&] {
        // Waited for without a limit: on a busy machine fifty projects take minutes.
        const CommandAnswer answer = world.start("refresh_now").get();
        if (!answer.ok) throw std::runtime_error("refresh_now: " + answer.body);
    };

    // Warm both once, and see what one refresh runs.
    std::map<std::string, int> git_runs;
    set_git_observer([&](const std::string&, const std::vector<std::string>& args) {
        git_runs[args.empty() ? std::string() : args.front()]++;
    });
    run_refresh();
    set_git_observer(nullptr);
    run_loop();
    std::printf("git processes per refresh of %d projects:", count);
    for (const auto& [command, n] : git_runs) std::printf(" %s %d,", command.c_str(), n);
    std::printf("\n");

    std::vector<double> refresh_times, loop_times;
    for (int r = 0; r < runs; ++r) {
        for (int order = 0; order < 2; ++order) {
            const bool refresh_turn = (order == 0) == (r % 2 == 0);
            const auto t = std::chrono::steady_clock::now();
            if (refresh_turn) {
                run_refresh();
                refresh_times.push_back(bench::seconds_since(t));
            } else {
                run_loop();
                loop_times.push_back(bench::seconds_since(t));
            }
        }
    }
    const double refresh = bench::median(refresh_times), loop = bench::median(loop_times);
    std::printf("refresh_now over %d projects: median %.2f s\n", count, refresh);
    std::printf("shell loop (fetch + git status): median %.2f s\n", loop);
    std::printf("ratio %.2f (goal <= 1.20)\n", refresh / loop);
    std::printf("load average at end: %s\n", bench::load_average().c_str());
    return 0;
}
