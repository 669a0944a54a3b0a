// Start-up and `estado` of nimbrel-cli against what git alone costs, each run
// as a whole process, alternating the two programs of a pair.
//
//   cli_bench [runs] [files]        runs: 15 by default; files: extra files in the copy (0)
//
// Needs the Secret Service (run it as the README says). Starts the test Gitea
// server with the repository equipo/web, signs ana in, and times:
//   - `nimbrel-cli version` against `git --version`;
//   - `nimbrel-cli estado -p web` against a shell running the same
//     `git fetch --prune --tags --quiet origin` and the bare
//     `git status --porcelain=v2 --branch --untracked-files=all` on the same
//     copy (same git directory, same authentication header).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/gitea_cli_world.h"
#include "git/history.h"
#include "support/temp_env.h"

using namespace nimbrel;
using namespace nimbrel::test;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double timed_ms(const std::function<ProcessResult()>& run, bool& failed) {
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = run();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (r.status != 0) {
        std::fprintf(stderr, "falló (%d): %s%s\n", r.status, r.out.c_str(), r.err.c_str());
        failed = true;
    }
    return ms;
}

// Medians of two programs run alternately, the first going first on even rounds.
bool compare(const char* title, const char* first_name, const std::function<ProcessResult()>& first,
             const char* second_name, const std::function<ProcessResult()>& second, int runs) {
    bool failed = false;
    (void)timed_ms(first, failed);  // warm the caches once with each
    (void)timed_ms(second, failed);
    std::vector<double> a, b;
    for (int r = 0; r < runs && !failed; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (r % 2 == 0)) a.push_back(timed_ms(first, failed));
            else b.push_back(timed_ms(second, failed));
        }
    }
    if (failed) return false;
    const double ma = median(a), mb = median(b);
    std::printf("%s\n  %-44s %8.1f ms\n  %-44s %8.1f ms\n  ratio %.2f\n", title, first_name, ma, second_name, mb,
                ma / mb);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    const long files = argc > 2 ? std::atol(argv[2]) : 0;
    if (runs <= 0 || files < 0) {
        std::fprintf(stderr, "uso: cli_bench [repeticiones] [archivos]\n");
        return 2;
    }
    try {
        GiteaCliWorld w([files](GitFixture& git) {
            for (long i = 0; i < files; ++i)
                git.write("d" + std::to_string(i / 200) + "/f" + std::to_string(i) + ".txt", std::to_string(i));
            if (files > 0) {
                git.commit_all("archivos");
                git.git_out({"push", "--quiet", "origin", "main"});
            }
        });
        w.git().write("README.md", "cambiado\n");
        std::printf("runs: %d, copy of %ld extra files, git %s\n", runs, files,
                    trim(GitFixture::plain_git(w.git().project(), {"--version"})).c_str());

        std::map<std::string, std::string> git_env = w.world().run_env();
        git_env["GIT_DIR"] = w.git().history().string();
        git_env["GIT_WORK_TREE"] = w.git().folder();
        git_env["GIT_TERMINAL_PROMPT"] = "0";
        git_env["GIT_CONFIG_COUNT"] = "1";
        git_env["GIT_CONFIG_KEY_0"] = "http." + w.gitea().base_url() + ".extraHeader";
        git_env["GIT_CONFIG_VALUE_0"] = TestGitea::git_auth_header("ana", w.world().options().token);

        const fs::path folder = w.git().project();
        bool ok = compare(
            "start-up:", "nimbrel-cli version", [&] { return w.world().run({"version"}); }, "git --version",
            [&] { return run_process({"git", "--version"}, "", git_env, folder); }, runs);
        ok = ok && compare(
                       "estado (fetch from the test Gitea server, then the status):", "nimbrel-cli estado -p web",
                       [&] { return w.world().run({"estado", "-p", "web"}); }, "sh: git fetch && git status",
                       [&] {
                           return run_process({"sh", "-c",
                                               "git fetch --prune --tags --quiet origin && "
                                               "git status --porcelain=v2 --branch --untracked-files=all"},
                                              "", git_env, folder);
                       },
                       runs);
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
