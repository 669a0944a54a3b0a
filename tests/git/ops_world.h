#pragma once
// Shared pieces of the repository-operation tests: a git world (server,
// project, other user) and small readers of its state.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git/history.h"
#include "git/op_result.h"
#include "git/operations.h"
#include "support/git_fixture.h"
#include "util/text.h"

namespace nimbrel::test {

class OpsWorld : public ::testing::Test {
protected:
    GitFixture world;
    const GitIdentity& id() const { return world.identity(); }
    std::string folder() const { return world.folder(); }

    // A file of the server's branch, read through the other user's clone.
    std::string server_file(const std::string& path, const std::string& branch = "main") {
        world.server_git({"fetch", "--quiet", "origin"});
        return world.server_git({"show", "origin/" + branch + ":" + path});
    }
    std::string server_head(const std::string& branch = "main") {
        return trim(GitFixture::plain_git(world.server(), {"rev-parse", branch}));
    }
    bool server_has_branch(const std::string& branch) {
        return run_process({"git", "-C", world.server().string(), "rev-parse", "--verify", "--quiet",
                            "refs/heads/" + branch})
                   .status == 0;
    }
    std::string head() { return world.git_out({"rev-parse", "HEAD"}); }
    std::string subject(const std::string& rev = "HEAD") { return world.git_out({"log", "-1", "--format=%s", rev}); }
    bool merging() const { return std::filesystem::exists(merge_head_path(world.folder())); }
    // The project's own state must never hold a half-done merge or markers.
    void expect_clean_index() {
        EXPECT_FALSE(merging());
        EXPECT_TRUE(unmerged_paths(id(), folder()).empty());
    }
};

inline void expect_ok(const GitResult<OpResult>& r, const std::string& message) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->message, message);
    EXPECT_TRUE(r->conflicts.empty());
}

inline void expect_conflicts(const GitResult<OpResult>& r, const std::vector<std::string>& paths) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, kConflictMessage);
    EXPECT_EQ(r->conflicts, paths);
}

template <class T>
void expect_error(const GitResult<T>& r, const std::string& message) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), message);
}

}  // namespace nimbrel::test
