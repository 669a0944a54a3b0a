#pragma once
// Shared helpers of the command-line tests.
#include <gtest/gtest.h>

#include <string>

#include "support/cli_world.h"
#include "support/temp_env.h"

namespace nimbrel::test {

// The outcome every successful run shares: exit code 0, nothing on stderr.
inline void expect_success(const ProcessResult& r) {
    EXPECT_EQ(r.status, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_EQ(r.err, "");
}

// A failed run: exit code 1 and exactly one "Error: {}" line on stderr.
inline void expect_failure(const ProcessResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 1) << "stdout:\n" << r.out;
    EXPECT_EQ(r.err, "Error: " + message + "\n");
}

// Runs the program with no store, no keyring and no project around.
inline ProcessResult run_cli_bare(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env = {},
                                  const fs::path& cwd = {}) {
    std::vector<std::string> argv{NIMBREL_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, "", env, cwd);
}

}  // namespace nimbrel::test
