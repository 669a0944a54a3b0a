// Cost of the status light against the bare `git status` it is built on.
//
//   status_bench [files] [runs]     files: 20000 by default (100000 for the large copy)
//
// Builds a server repository of `files` files, clones it the program's way,
// changes a few files, then times compute_status without fetch and
// `git status --porcelain=v2 --branch --untracked-files=all` alone on the
// same copy, alternating the two, and prints medians and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_world.h"
#include "git/status.h"
#include "support/git_fixture.h"

using namespace nimbrel;

using bench::median;
using bench::seconds_since;

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 20000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (files <= 0 || runs <= 0) {
        std::fprintf(stderr, "uso: status_bench [archivos] [repeticiones]\n");
        return 2;
    }

    auto start = std::chrono::steady_clock::now();
    test::GitFixture::Options options;
    options.initial_files.clear();
    for (long i = 0; i < files; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "d%03ld/f%06ld.txt", i / 200, i);
        options.initial_files.emplace_back(path, "contenido " + std::to_string(i) + "\n");
    }
    test::GitFixture fx(options);
    for (int i = 0; i < 10; ++i) fx.write("d000/f00000" + std::to_string(i) + ".txt", "cambiado\n");
    fx.write("nuevo/sin-seguimiento.txt", "x\n");
    std::printf("copy of %ld files built in %.1f s\n", files, seconds_since(start));

    // Warm the caches once with each (the first status after a checkout
    // refreshes the whole index), and see which git processes the light starts.
    start = std::chrono::steady_clock::now();
    (void)compute_status(fx.identity(), fx.folder(), false);
    std::vector<std::string> processes;
    set_git_observer([&](const std::string&, const std::vector<std::string>& args) {
        std::string line;
        for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
        processes.push_back(line);
    });
    const RepoStatus first = compute_status(fx.identity(), fx.folder(), false);
    set_git_observer(nullptr);
    const std::vector<std::string> status_args = {"status", "--porcelain=v2", "--branch", "--untracked-files=all"};
    (void)git_command(fx.identity(), fx.folder(), status_args);
    std::printf("warm-up in %.1f s\n", seconds_since(start));
    std::printf("light %s, \"%s\"; git processes per status light: %zu\n", light_name(first.light),
                first.summary.c_str(), processes.size());
    for (const auto& p : processes) std::printf("  git %s\n", p.c_str());

    std::vector<double> light_times, git_times;
    for (int r = 0; r < runs; ++r) {
        for (int order = 0; order < 2; ++order) {
            const bool light_turn = (order == 0) == (r % 2 == 0);
            const auto t = std::chrono::steady_clock::now();
            if (light_turn) {
                (void)compute_status(fx.identity(), fx.folder(), false);
                light_times.push_back(seconds_since(t));
            } else {
                (void)git_command(fx.identity(), fx.folder(), status_args);
                git_times.push_back(seconds_since(t));
            }
        }
    }
    const double light = median(light_times), git = median(git_times);
    std::printf("runs: %d\nstatus light (median): %.1f ms\ngit status alone (median): %.1f ms\nratio: %.2f\n", runs,
                light * 1000, git * 1000, light / git);
    return 0;
}
