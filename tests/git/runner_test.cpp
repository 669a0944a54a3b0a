/*
 * Tests the git runner: how `map_git_error` and `server_answered` read git's error text, how
 * `make_git_identity` and `locate_git_program` pick their values, and what `git_command` and
 * `run_git` hand to git (arguments, working folder, environment) and return. `FakeGit` is
 * installed through `set_git_program_override`; it writes what it received into a dump file, and
 * the tests read that file back line by line. Forked children check two things: git does not
 * outlive a killed program, and output is still captured when the program has no standard
 * descriptors. `HeaderRecorder` is a loopback HTTP listener used to see where the auth header is
 * sent. Environment variables and the override are process-wide, so each test sets them and undoes
 * them before it ends.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "git/history.h"
#include "git/runner.h"
#include "git/stall_watch.h"
#include "support/git_fixture.h"
#include "support/temp_env.h"
#include "util/text.h"

namespace nimbrel {
namespace {

using test::ScopedEnv;
using test::TempEnv;
namespace fs = std::filesystem;

// A stand-in for git that records its arguments, working folder and
// environment (one entry a line) and answers as the environment tells it.
class FakeGit {
public:
    // The script writes an "arg:" line for each argument, a "cwd:" line and an "env:" line for
    // each environment entry into the dump file. When FAKE_GIT_BIG is set, it then writes that
    // many 'o' bytes to stdout and 'e' bytes to stderr. After that it prints FAKE_GIT_STDOUT and
    // FAKE_GIT_STDERR and exits with FAKE_GIT_STATUS, or 0 when that is unset.
    explicit FakeGit(const fs::path& dir) : script_(dir / "fake-git"), dump_(dir / "dump.txt") {
        test::write_file(script_,
                         "#!/bin/sh\n"
                         "{ for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
                         "  printf 'cwd:%s\\n' \"$(pwd)\"; env | sed 's/^/env:/'; } > \"$FAKE_GIT_DUMP\"\n"
                         "[ -n \"$FAKE_GIT_BIG\" ] && head -c \"$FAKE_GIT_BIG\" /dev/zero | tr '\\0' o"
                         " && head -c \"$FAKE_GIT_BIG\" /dev/zero | tr '\\0' e >&2\n"
                         "printf '%s' \"$FAKE_GIT_STDOUT\"\n"
                         "printf '%s' \"$FAKE_GIT_STDERR\" >&2\n"
                         "exit \"${FAKE_GIT_STATUS:-0}\"\n");
        // Without the execute bit the start fails the way the `not_executable` case further down
        // shows.
        fs::permissions(script_, fs::perms::owner_all);
        // The script learns where to dump only from this variable, so a dump appears only when the
        // runner passes the process environment on to git.
        setenv("FAKE_GIT_DUMP", dump_.c_str(), 1);
        // From here on, every runner call in this process starts the script in place of git, until
        // the destructor resets the override.
        set_git_program_override(script_.string());
    }
    // Resetting the override and the variables keeps later tests in the same process from starting
    // the script or getting its canned answers.
    ~FakeGit() {
        set_git_program_override(std::nullopt);
        for (const char* v : {"FAKE_GIT_DUMP", "FAKE_GIT_STDOUT", "FAKE_GIT_STDERR", "FAKE_GIT_STATUS", "FAKE_GIT_BIG"})
            unsetenv(v);
    }
    const fs::path& script() const { return script_; }
    // Returns, in order, what follows `prefix` on each dump line that starts with it; a final line
    // without '\n' is still taken. Example: "arg:status\narg:--\ncwd:/p" with "arg:" gives
    // {"status", "--"}. A value that spans lines contributes only its first line.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> out;
        std::string text = test::read_file(dump_);
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (starts_with(line, prefix)) out.push_back(line.substr(prefix.size()));
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return out;
    }
    std::vector<std::string> args() const { return lines("arg:"); }
    // Because the '=' is part of the prefix, GIT_DIR does not match GIT_DIR_X. A variable set to
    // "" yields "" and not nullopt, which is how the GIT_SSL_CAINFO check below tells an empty
    // value from an absent one.
    std::optional<std::string> env(const std::string& name) const {
        for (const auto& l : lines("env:" + name + "=")) return l;
        return std::nullopt;
    }
    std::string dump() const { return test::read_file(dump_); }

private:
    fs::path script_, dump_;
};

// Each case pairs a stderr text with the exact message expected. The cases fix several behaviours:
// a 403 wins over "not found"; only a "remote:" disk error is the server's; the first non-blank
// line is trimmed and its "fatal:"/"error:" prefix dropped; an empty text gives "error
// desconocido"; the invalid byte \xe9 becomes U+FFFD (EF BF BD); and 401/403 count only after a
// blank.
TEST(GitRunnerErrors, MapsStderrTexts) {
    struct Case {
        std::string stderr_text;
        std::string message;
    };
    const Case cases[] = {
        {"fatal: Authentication failed for 'https://x/y.git/'\n", "El servidor ha rechazado el acceso."},
        {"error: RPC failed; HTTP 403 curl 22 The requested URL returned error: 403\n",
         "El servidor ha rechazado el acceso."},
        {"remote: Unauthorized\nfatal: unable to access 'h': The requested URL returned error: 401\n",
         "El servidor ha rechazado el acceso."},
        // A refused token with prompts off: git gives up asking for a user
        // name, or for a password when the address holds a user.
        {"fatal: could not read Username for 'http://127.0.0.1:3000': terminal prompts disabled\n",
         "El servidor ha rechazado el acceso."},
        {"fatal: could not read Password for 'http://ana@127.0.0.1:3000': terminal prompts disabled\n",
         "El servidor ha rechazado el acceso."},
        // A 403 wins over a text that also names a missing repository.
        {"remote: repository not found\nfatal: error 403\n", "El servidor ha rechazado el acceso."},
        {"fatal: unable to access 'https://x/': Could not resolve host: x\n", "Sin conexión con el servidor."},
        {"fatal: unable to access 'h': Failed to connect to h port 443\n", "Sin conexión con el servidor."},
        {"fatal: unable to access 'h': Couldn't connect to server\n", "Sin conexión con el servidor."},
        {"fatal: unable to access 'h': Operation timed out after 300 ms\n", "Sin conexión con el servidor."},
        // The low-speed limit gave up on a server that stopped sending.
        {"error: RPC failed; curl 28 Operation too slow. Less than 1000 bytes/sec transferred the last 60 "
         "seconds\nfatal: expected 'packfile'\n",
         "El servidor no responde."},
        {"fatal: unable to write loose object file: No space left on device\nfatal: unpack-objects failed\n",
         "No queda espacio en el disco."},
        // The quoted path does not make it an answer of the server.
        {"fatal: failed to copy file to '/datos/informe 403.pdf': No space left on device\n",
         "No queda espacio en el disco."},
        // The server's disk is not the user's.
        {"remote: fatal: write error: No space left on device\nerror: remote unpack failed: index-pack "
         "abnormal exit\n",
         kServerFullMessage},
        {"remote: Repository Not Found\nfatal: repository 'x' not found\n",
         "El proyecto no existe en el servidor o no tienes acceso."},
        {"error: pathspec 'x' did not match any file(s) known to git\n",
         "La operación no se pudo completar: pathspec 'x' did not match any file(s) known to git"},
        {"\n  \n   fatal: bad revision 'nada'  \nmore\n", "La operación no se pudo completar: bad revision 'nada'"},
        {"fatal:fatal:error:error: x\n", "La operación no se pudo completar: x"},
        {"fatal: fatal: x\n", "La operación no se pudo completar: fatal: x"},
        {"error: fatal: x\n", "La operación no se pudo completar: fatal: x"},
        {"", "La operación no se pudo completar: error desconocido"},
        {" \n\t\n", "La operación no se pudo completar: error desconocido"},
        {"fatal: caf\xe9 roto\n", "La operación no se pudo completar: caf\xEF\xBF\xBD roto"},
        // No blank before the code: not an HTTP status.
        {"fatal: objeto x401y dañado\n", "La operación no se pudo completar: objeto x401y dañado"},
    };
    // Streaming the input names the failing case, since several cases expect the same message.
    for (const auto& c : cases) EXPECT_EQ(map_git_error(c.stderr_text), c.message) << c.stderr_text;
}

// Every way git words a write that found no room; the server's own full disk
// ("remote: …") is not the user's, and says the changes are safe here.
TEST(GitRunnerErrors, FullDiskInEveryWording) {
    // Wordings without "remote:" (loose object, sha1 file, quota, new_index, temporary file) give
    // kDiskFullMessage. With "remote:" they give kServerFullMessage, even when the only words are
    // "file write error".
    const std::pair<const char*, const char*> cases[] = {
        {"fatal: unable to write loose object file: No space left on device\n", kDiskFullMessage},
        {"fatal: sha1 file '/datos/historial/web-1a2b3c4d/index.lock' write error. Out of diskspace\n",
         kDiskFullMessage},
        {"fatal: sha1 file '/datos/historial/web/objects/pack/tmp_pack_Xy' write error: No space left on device\n",
         kDiskFullMessage},
        {"error: file write error: Disk quota exceeded\nfatal: unable to write loose object file\n", kDiskFullMessage},
        {"fatal: repository has been updated, but unable to write\nnew_index file. Check that disk is not full and "
         "quota is\nnot exceeded, and then \"git restore --staged :/\" to recover.\n",
         kDiskFullMessage},
        {"error: unable to create temporary file: No space left on device\nfatal: failed to write object\n",
         kDiskFullMessage},
        {"remote: error: file write error: Disk quota exceeded\nerror: remote unpack failed: unpack-objects "
         "abnormal exit\n",
         kServerFullMessage},
        {"remote: fatal: sha1 file 'x' write error. Out of diskspace\n", kServerFullMessage},
        {"remote: error: file write error\nerror: remote unpack failed: unpack-objects abnormal exit\n",
         kServerFullMessage},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(map_git_error(text), message) << text;
}

// What a failed fetch's words show of the server: only git's words after an
// answer count, never a gateway's page that git passes on as "remote: …".
TEST(GitRunnerErrors, ServerAnsweredOnlyOnEvidence) {
    // True when the text shows git got an answer from the server itself: a transfer or ref update
    // had begun, HTTP 401/403/404/500, or a credential prompt. False for gateway codes
    // 502/503/504, proxy codes 407/511, proxy, TLS and connect failures, and empty text.
    const std::pair<const char*, bool> cases[] = {
        // A transfer that began: loose objects, a pack.
        {"fatal: unable to write loose object file: No space left on device\nfatal: unpack-objects failed\n", true},
        {"fatal: write error: No space left on device\nfatal: fetch-pack: invalid index-pack output\n", true},
        // Refs written or pruned from the list the server sent.
        {"error: cannot update ref 'refs/remotes/origin/otra': couldn't write "
         "'/d/historial/web/refs/remotes/origin/otra.lock'\n",
         true},
        {"error: could not delete reference refs/remotes/origin/vieja: error closing file "
         "/d/historial/web/packed-refs.new: No space left on device\n",
         true},
        // The server's own refusals.
        {"remote: 403 Forbidden\nfatal: unable to access 'http://h/e/w.git/': The requested URL returned error: 403\n",
         true},
        {"error: RPC failed; HTTP 401 curl 22 The requested URL returned error: 401\n", true},
        {"remote: Not found\nfatal: repository 'http://h/e/w.git/' not found\n", true},
        {"error: RPC failed; HTTP 500 curl 22 The requested URL returned error: 500\n", true},
        {"fatal: could not read Username for 'http://h': terminal prompts disabled\n", true},
        {"fatal: could not read Password for 'http://ana@h': terminal prompts disabled\n", true},
        // Nothing from the server: a gateway without it, the way there.
        {"remote: 502 Bad Gateway\nfatal: unable to access 'http://h/e/w.git/': The requested URL returned error: "
         "502\n",
         false},
        {"error: RPC failed; HTTP 503 curl 22 The requested URL returned error: 503\n", false},
        {"fatal: unable to access 'http://h/e/w.git/': The requested URL returned error: 504\n", false},
        // A proxy that asks for its own sign-in, or a network's, first.
        {"fatal: unable to access 'http://h/e/w.git/': The requested URL returned error: 407\n", false},
        {"error: RPC failed; HTTP 511 curl 22 The requested URL returned error: 511\n", false},
        {"fatal: unable to access 'http://h/e/w.git/': Could not resolve proxy: proxy.invalid\n", false},
        {"fatal: unable to access 'https://h/e/w.git/': gnutls_handshake() failed: An unexpected TLS packet was "
         "received.\n",
         false},
        {"fatal: unable to access 'https://h/e/w.git/': OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to "
         "h:443\n",
         false},
        {"fatal: unable to access 'http://h/e/w.git/': Failed to connect to h port 80 after 0 ms: Couldn't connect "
         "to server\n",
         false},
        {"", false},
    };
    for (const auto& [text, answered] : cases) EXPECT_EQ(server_answered(text), answered) << text;
}

TEST(GitRunnerIdentity, BuildsHeaderNameAndEmail) {
    // A blank name or email falls back to the user name and "<user>@nimbrel.invalid". The header
    // is Basic over "user:token".
    auto id = make_git_identity("ana", "  ", "\t", "t0k3n", "https://git.example.com");
    EXPECT_EQ(id.name, "ana");
    EXPECT_EQ(id.email, "ana@nimbrel.invalid");
    EXPECT_EQ(id.auth_header, "Authorization: Basic " + base64_encode("ana:t0k3n"));
    EXPECT_EQ(id.server_url, "https://git.example.com");

    // Values that are not blank are kept exactly as given, surrounding blanks included.
    auto full = make_git_identity("ana", " Ana Pérez ", " ana@x.es", "t", "https://g");
    EXPECT_EQ(full.name, " Ana Pérez ");  // used as stored
    EXPECT_EQ(full.email, " ana@x.es");
}

// The first argument stands for the NIMBREL_GIT value and the second for the running executable's
// path. When nothing is found, the bare "git" is returned so the search goes through PATH.
TEST(GitRunnerLookup, EnvironmentThenBundledThenPath) {
    TempEnv env;
    const fs::path dir = env.root() / "app" / "bin";
    const fs::path exe = dir / "nimbrel";
    fs::create_directories(dir);
    test::write_file(exe, "");
    const fs::path own_git = env.root() / "mi-git";
    test::write_file(own_git, "");

    EXPECT_EQ(locate_git_program(own_git.c_str(), exe), own_git.string());
    // A folder, a missing file or a relative path (even one that names a file
    // from here) in NIMBREL_GIT is ignored.
    EXPECT_EQ(locate_git_program(env.root().c_str(), exe), "git");
    // The precondition checks that this relative path really reaches the file, so the fallback to
    // "git" below is due to its being relative and nothing else.
    const std::string relative = fs::relative(own_git).string();
    ASSERT_TRUE(fs::is_regular_file(relative));
    EXPECT_EQ(locate_git_program(relative.c_str(), exe), "git");
    EXPECT_EQ(locate_git_program((env.root() / "no-existe").c_str(), exe), "git");
    // Having no executable path, or only a bare name, gives no folder to search beside.
    EXPECT_EQ(locate_git_program(nullptr, std::nullopt), "git");
    EXPECT_EQ(locate_git_program(nullptr, fs::path("nimbrel")), "git");

    // Candidates in order; the later one wins only when the earlier is missing.
    const fs::path lower = dir / ".." / "lib" / "nimbrel" / "git" / "bin" / "git";
    const fs::path upper = dir / ".." / "lib" / "Nimbrel" / "git" / "bin" / "git";
    const fs::path resources = dir / ".." / "Resources" / "git" / "bin" / "git";
    const fs::path windows = dir / "git" / "cmd" / "git.exe";
    // Each file written here is checked earlier than those already present, so each one takes
    // over. The search order is therefore git/cmd/git.exe beside the executable, then
    // ../Resources, then ../lib/Nimbrel, then ../lib/nimbrel.
    test::write_file(lower, "");
    EXPECT_EQ(locate_git_program(nullptr, exe), lower.string());
    test::write_file(upper, "");
    EXPECT_EQ(locate_git_program(nullptr, exe), upper.string());
    test::write_file(resources, "");
    EXPECT_EQ(locate_git_program(nullptr, exe), resources.string());
    test::write_file(windows, "");
    EXPECT_EQ(locate_git_program(nullptr, exe), windows.string());
}

TEST(GitRunnerCommand, FixedEnvironmentAndLeadingOptionsWithoutToken) {
    TempEnv env;
    FakeGit fake(env.root());
    // The user's own configuration, locale and pathspec variables are set first, so the checks
    // below show which of them the runner keeps and which it overrides.
    ScopedEnv count("GIT_CONFIG_COUNT", "1");
    ScopedEnv key("GIT_CONFIG_KEY_0", "core.editor");
    ScopedEnv value("GIT_CONFIG_VALUE_0", "true");
    ScopedEnv ca("GIT_SSL_CAINFO", "");
    ScopedEnv lang("LC_ALL", "es_ES.UTF-8");
    ScopedEnv icase("GIT_ICASE_PATHSPECS", "1");

    auto id = make_git_identity("ana", "Ana", "ana@x.es", "s3cr3t-token", "https://git.example.com/");
    const fs::path folder = env.root() / "proyecto";
    fs::create_directories(folder);
    // "-raro" after "--" must reach git untouched, after the runner's own options.
    auto out = git_command(id, folder.string(), {"status", "--", "-raro"});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status, 0);

    // Four "-c" pairs come before the caller's arguments: an empty credential.helper,
    // core.quotepath=false, and the identity's name and email, making 11 entries in all.
    const std::vector<std::string> expected = {"-c", "credential.helper=", "-c", "core.quotepath=false",
                                               "-c", "user.name=Ana", "-c", "user.email=ana@x.es",
                                               "status", "--", "-raro"};
    EXPECT_EQ(fake.args(), expected);
    EXPECT_EQ(fake.lines("cwd:"), std::vector<std::string>{folder.string()});
    EXPECT_EQ(fake.env("GIT_TERMINAL_PROMPT"), "0");
    EXPECT_EQ(fake.env("GCM_INTERACTIVE"), "never");
    // Forced to C over the user's es_ES.UTF-8, so git's messages come in the untranslated wording
    // that the mapping tests match.
    EXPECT_EQ(fake.env("LC_ALL"), "C");
    // File names are never patterns, and nothing of the user's undoes that.
    EXPECT_EQ(fake.env("GIT_LITERAL_PATHSPECS"), "1");
    // Set to "0" even though the user set GIT_ICASE_PATHSPECS=1, so none of them can override
    // GIT_LITERAL_PATHSPECS.
    for (const char* other : {"GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"})
        EXPECT_EQ(fake.env(other), "0") << other;
    EXPECT_EQ(fake.env("GIT_SSL_CAINFO"), "");  // the user's value, even empty
    // No history directory: git finds the repository by itself.
    EXPECT_FALSE(fake.env("GIT_DIR"));
    EXPECT_FALSE(fake.env("GIT_WORK_TREE"));
    // The header travels in the configuration environment, after the user's
    // entry. curl's low-speed limit is left alone: it would cut a server that
    // sends only keepalives, and the runner watches the transfer itself.
    ASSERT_TRUE(stall_watch_available());
    EXPECT_EQ(fake.env("GIT_CONFIG_COUNT"), "2");
    EXPECT_EQ(fake.env("GIT_CONFIG_KEY_0"), "core.editor");
    EXPECT_EQ(fake.env("GIT_CONFIG_KEY_1"), "http.https://git.example.com.extraHeader");
    EXPECT_EQ(fake.env("GIT_CONFIG_VALUE_1"), *id.auth_header);
    // A process's arguments can be read by other users through /proc, so neither the token nor its
    // base64 form may appear in them.
    for (const auto& a : fake.args()) EXPECT_FALSE(contains(a, "s3cr3t")) << a;
    for (const auto& a : fake.args()) EXPECT_FALSE(contains(a, base64_encode("ana:s3cr3t-token")));
}

TEST(GitRunnerCommand, HistoryDirectoryAndCaBundle) {
    TempEnv env;
    FakeGit fake(env.root());
    // A nullptr value unsets the variable, so the runner's own CA choice and the absence of
    // configuration entries are what show.
    ScopedEnv ca("GIT_SSL_CAINFO", nullptr);
    ScopedEnv count("GIT_CONFIG_COUNT", nullptr);
    const std::string folder = (env.root() / "web").string();
    fs::create_directories(folder);
    // With the history folder present, GIT_DIR points at it and GIT_WORK_TREE at the project
    // folder.
    fs::create_directories(history_dir(folder));

    GitIdentity id{"Ana", "a@x", std::nullopt, ""};
    ASSERT_TRUE(git_command(id, folder, {"log"}).ok());
    EXPECT_EQ(fake.env("GIT_DIR"), history_dir(folder).string());
    EXPECT_EQ(fake.env("GIT_WORK_TREE"), folder);
    // Debian's bundle (package ca-certificates) is the first one looked for.
    ASSERT_TRUE(fs::is_regular_file("/etc/ssl/certs/ca-certificates.crt"));
    EXPECT_EQ(fake.env("GIT_SSL_CAINFO"), "/etc/ssl/certs/ca-certificates.crt");
    // Without a header nothing is configured.
    EXPECT_FALSE(fake.env("GIT_CONFIG_COUNT"));
    // Nine entries: the eight strings of the four "-c" options plus "log".
    EXPECT_EQ(fake.args().size(), 9u);
}

TEST(GitRunnerCommand, OutputsAndStartFailures) {
    TempEnv env;
    FakeGit fake(env.root());
    GitIdentity id{"Ana", "a@x", std::nullopt, ""};
    const std::string folder = env.root().string();

    setenv("FAKE_GIT_STDOUT", "abc123\n", 1);
    // run_git returns stdout exactly as written; head_commit trims it to "abc123".
    EXPECT_EQ(run_git(id, folder, {"rev-parse", "HEAD"}).value(), "abc123\n");  // untrimmed
    EXPECT_EQ(head_commit(id, folder), "abc123");
    EXPECT_TRUE(git_ok(id, folder, {"x"}));

    setenv("FAKE_GIT_STATUS", "128", 1);
    setenv("FAKE_GIT_STDERR", "fatal: not a git repository\n", 1);
    auto failed = run_git(id, folder, {"x"});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "La operación no se pudo completar: not a git repository");
    EXPECT_FALSE(git_ok(id, folder, {"x"}));
    // head_commit gives "" when git fails, rather than an error.
    EXPECT_EQ(head_commit(id, folder), "");
    // A non-zero exit is still an ok result from git_command, with status, out and err kept raw;
    // only run_git turns it into a mapped message.
    auto raw = git_command(id, folder, {"x"});
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->status, 128);
    EXPECT_EQ(raw->out, "abc123\n");
    EXPECT_EQ(raw->err, "fatal: not a git repository\n");

    // Large output on both streams at once must not dead-lock.
    unsetenv("FAKE_GIT_STATUS");
    // Each stream gets 3,000,000 bytes, far more than a Linux pipe buffer holds. A runner that
    // read one pipe to its end before the other would block while git blocked writing the other
    // pipe.
    setenv("FAKE_GIT_BIG", "3000000", 1);
    auto big = git_command(id, folder, {"x"});
    ASSERT_TRUE(big.ok());
    // FAKE_GIT_STDOUT and FAKE_GIT_STDERR are still set, so their texts follow the large blocks.
    EXPECT_EQ(big->out.size(), 3000000u + std::string("abc123\n").size());
    EXPECT_EQ(big->err.size(), 3000000u + std::string("fatal: not a git repository\n").size());
    unsetenv("FAKE_GIT_BIG");

    // A working folder that is not there is the project's absence, not git's.
    const fs::path file = env.root() / "un-fichero";
    test::write_file(file, "");
    // Three cases: a folder that does not exist, a regular file, and a path under that file. All
    // three are reported as a missing project, and git_ok is false for each.
    for (const fs::path& gone : {env.root() / "no-existe", file, file / "dentro"}) {
        auto missing = run_git(id, gone.string(), {"x"});
        ASSERT_FALSE(missing.ok()) << gone;
        EXPECT_EQ(missing.error(), "No se encuentra el proyecto en " + gone.string());
        EXPECT_FALSE(git_ok(id, gone.string(), {"x"}));
    }

    // An absolute path that is missing and a name not found on PATH give the same message. A file
    // that exists but cannot be executed gives a different one, checked below.
    set_git_program_override((env.root() / "no-hay-git").string());
    EXPECT_EQ(run_git(id, folder, {"x"}).error(), kGitNotFoundMessage);
    set_git_program_override("git-que-no-existe-en-path");
    EXPECT_EQ(run_git(id, folder, {"x"}).error(), kGitNotFoundMessage);

    const fs::path not_executable = env.root() / "git-sin-permiso";
    test::write_file(not_executable, "#!/bin/sh\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    set_git_program_override(not_executable.string());
    auto denied = run_git(id, folder, {"x"});
    ASSERT_FALSE(denied.ok());
    EXPECT_TRUE(starts_with(denied.error(), "No se pudo ejecutar la sincronización: ")) << denied.error();
}

// True while process `pid` runs (a zombie has ended).
bool running(pid_t pid) {
    // The name sits inside parentheses and may contain ')', so rfind finds the last one. The state
    // letter follows it after one blank, at offset +2. A text with no ')' counts as not running.
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

TEST(GitRunnerProcess, GitEndsWhenTheProgramThatStartedItIsKilled) {
    TempEnv env;
    const fs::path pid_file = env.root() / "git.pid";
    const fs::path slow_git = env.root() / "git-lento";
    // The script records its own pid and then execs sleep, so the recorded pid belongs to the
    // sleeping process itself.
    test::write_file(slow_git, "#!/bin/sh\necho $$ > \"$GIT_LENTO_PID\"\nexec sleep 60\n");
    fs::permissions(slow_git, fs::perms::owner_all);
    ScopedEnv where("GIT_LENTO_PID", pid_file.string());
    set_git_program_override(slow_git.string());

    // The child blocks inside git_command for up to the 60 s sleep; only the parent goes on.
    const pid_t program = fork();
    if (program == 0) {
        GitIdentity id{"Ana", "a@x", std::nullopt, ""};
        (void)git_command(id, env.root().string(), {"fetch"});
        _exit(0);
    }
    // The child has its own copy of the override, so the parent can reset its own at once.
    set_git_program_override(std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A trailing '\n' shows that echo finished writing, so the pid read is complete.
    while (!ends_with(test::read_file(pid_file), "\n") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string written = test::read_file(pid_file);
    // SIGKILL gives the program no chance to clean up, so git must end by some other means for the
    // check below to pass.
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    ASSERT_TRUE(ends_with(written, "\n")) << "git never started";
    const pid_t git = static_cast<pid_t>(parse_u64(trim(written)));

    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running(git) && std::chrono::steady_clock::now() < gone_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(git)) << "git outlived the program that started it";
    // Ends the sleep in case the check failed, so it does not outlive the test.
    if (running(git)) kill(git, SIGKILL);
}

TEST(GitRunnerProcess, CapturesOutputWhenTheProgramHasNoStandardDescriptors) {
    TempEnv env;
    FakeGit fake(env.root());
    setenv("FAKE_GIT_STDOUT", "salida", 1);
    setenv("FAKE_GIT_STDERR", "aviso", 1);
    // The pipes then take the standard slots in the program; git must still
    // get empty input and its own output and error streams.
    const pid_t program = fork();
    if (program == 0) {
        // With 0, 1 and 2 closed, the runner's pipes get those numbers. The runner must still give
        // git empty input and separate stdout and stderr.
        close(0);
        close(1);
        close(2);
        GitIdentity id{"Ana", "a@x", std::nullopt, ""};
        auto r = git_command(id, env.root().string(), {"x"});
        // The child cannot print, so its exit code carries the result: 0 only when status, out and
        // err all came back as set.
        _exit(r.ok() && r->status == 0 && r->out == "salida" && r->err == "aviso" ? 0 : 1);
    }
    int st = 0;
    waitpid(program, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // Shows that the fake actually ran in the child, since the dump file is shared with the
    // parent.
    EXPECT_EQ(fake.args().back(), "x");
}

// Accepts HTTP connections on 127.0.0.1 and keeps the request heads it saw;
// every request is answered 404.
class HeaderRecorder {
public:
    // Binding to port 0 lets the kernel choose a free loopback port; getsockname then reads it
    // back. The thread starts only after the port is known.
    HeaderRecorder() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 8);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve polls every 50 ms, so setting stop_ lets join return within about that time.
    ~HeaderRecorder() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::string requests() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Serving also ends after 20 s, so a test that fails cannot hang on the thread forever.
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            // Reads until the blank line that ends the head, or until 2 s pass without data, or
            // until the peer closes. Bodies are never read.
            while (!contains(head, "\r\n\r\n")) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0) break;
                ssize_t r = read(c, buf, sizeof buf);
                if (r <= 0) break;
                head.append(buf, static_cast<std::size_t>(r));
            }
            {
                std::lock_guard lock(mutex_);
                seen_ += head;
            }
            // Every request gets a 404 with no body, so git's ls-remote fails once it has sent its
            // head.
            const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!write(c, reply.data(), reply.size());
            close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string seen_;
};

TEST(GitRunnerCommand, AuthHeaderReachesOnlyTheServerItBelongsTo) {
    TempEnv env;
    HeaderRecorder server;
    const std::string repo_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ana/web.git";
    ScopedEnv count("GIT_CONFIG_COUNT", "1");
    ScopedEnv key("GIT_CONFIG_KEY_0", "http.extraHeader");
    ScopedEnv value("GIT_CONFIG_VALUE_0", "X-Usuario: propio");

    struct Case {
        std::string server_url;
        bool header_sent;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(server.port()), true},
        {"http://127.0.0.1:" + std::to_string(server.port()) + "/", true},
        {"http://localhost:" + std::to_string(server.port()), false},
    };
    for (const auto& c : cases) {
        // Only what was recorded after this point belongs to the current case.
        const std::string before = server.requests();
        auto id = make_git_identity("ana", "", "", "tok", c.server_url);
        auto r = run_git(id, env.root().string(), {"ls-remote", "--", repo_url});
        EXPECT_FALSE(r.ok());
        const std::string seen = server.requests().substr(before.size());
        ASSERT_TRUE(contains(seen, "GET /ana/web.git/info/refs")) << seen;
        EXPECT_EQ(contains(seen, *id.auth_header), c.header_sent) << c.server_url << "\n" << seen;
        // The user's unscoped extraHeader entry is still sent alongside the runner's own.
        EXPECT_TRUE(contains(seen, "X-Usuario: propio")) << seen;  // the user's own entry survives
    }
}

}  // namespace
}  // namespace nimbrel
