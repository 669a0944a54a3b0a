// What the command-line program loads: the HTTP stack and the keyring client
// only when a command needs them, never at start-up; the window toolkit and
// the web engine never.
#include <gtest/gtest.h>

#include <string>

#include "support/temp_env.h"
#include "util/text.h"

namespace nimbrel::test {
namespace {

constexpr const char* kLoadedLater[] = {"libcurl", "libsecret", "libglib", "libgio", "libgobject"};
constexpr const char* kNeverLoaded[] = {"libgtk", "libgdk", "libwebkit2gtk", "libjavascriptcore"};

TEST(CliStartup, HttpKeyringAndWindowLibrariesAreNotLinked) {
    const auto r = run_process({"ldd", NIMBREL_CLI_PATH});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* lib : kLoadedLater) EXPECT_FALSE(contains(r.out, lib)) << lib << " in\n" << r.out;
    for (const char* lib : kNeverLoaded) EXPECT_FALSE(contains(r.out, lib)) << lib << " in\n" << r.out;
}

TEST(CliStartup, VersionAndHelpLoadNeither) {
    TempEnv env;
    for (const char* word : {"version", "ayuda"}) {
        const auto r = run_process({NIMBREL_CLI_PATH, word}, "", {{"LD_DEBUG", "files"}});
        ASSERT_EQ(r.status, 0) << word << "\n" << r.err;
        // The loader names every object it opens on standard error.
        ASSERT_TRUE(contains(r.err, "libstdc++")) << r.err;
        for (const char* lib : kLoadedLater) EXPECT_FALSE(contains(r.err, lib)) << word << ": " << lib;
    }
}

}  // namespace
}  // namespace nimbrel::test
