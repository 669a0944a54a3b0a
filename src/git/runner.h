#pragma once
// Runs the outside `git` program for one project folder: a fixed environment,
// fixed leading options, and one Spanish sentence for every failure.
//
// The runner is synchronous and takes no lock; callers serialise work on one
// working copy themselves.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nimbrel {

// Commit identity and HTTP credential for every git operation.
struct GitIdentity {
    std::string name;
    std::string email;
    // "Authorization: Basic {}"; given to git as an extra HTTP header.
    std::optional<std::string> auth_header;
    // Base address of the Gitea server the header belongs to. The header is
    // sent only to addresses under it, so an origin naming another host never
    // receives the token. Empty: the header goes to every address.
    std::string server_url;
};

// The failure side of every git operation is one Spanish message.
using GitError = std::string;
template <class T>
using GitResult = Result<T>;

inline constexpr const char* kGitNotFoundMessage =
    "No se encuentra el componente de sincronización (git) en este equipo.";
// A project folder that is not there (moved or deleted).
std::string project_missing_message(const std::string& folder);
// A git run that could not write for want of space.
inline constexpr const char* kDiskFullMessage = "No queda espacio en el disco.";
// A write refused by a server whose own disk is full.
inline constexpr const char* kServerFullMessage =
    "El servidor no tiene espacio para guardar los cambios. Tus cambios siguen a salvo en tu equipo; "
    "inténtalo más tarde.";
// A transfer given up because the server accepted the connection and then
// stopped sending.
inline constexpr const char* kServerSilentMessage = "El servidor no responde.";
// Another run holds the project: its lock, or a lock file git left in the way.
inline constexpr const char* kProjectBusyMessage =
    "Otra operación está en curso en este proyecto. Inténtalo en unos segundos.";

// Identity from the signed-in session: commit name (full name unless blank),
// e-mail (unless blank, else "{user}@nimbrel.invalid") and the basic-auth
// header built from the user name and the access token.
GitIdentity make_git_identity(const std::string& username, const std::string& full_name,
                              const std::string& email, const std::string& token,
                              const std::string& server_url);

// The git program: NIMBREL_GIT, then the bundled locations beside the running
// executable, then "git" in the absolute folders of PATH. Found once per
// process, as an absolute path; the bare name "git" while none is found.
std::string find_git_program();
// The pure lookup behind find_git_program: `env_value` is NIMBREL_GIT (null
// when unset; only an absolute path counts), `executable` the running
// program's path (none when unknown).
std::string locate_git_program(const char* env_value,
                               const std::optional<std::filesystem::path>& executable);

// The system's CA bundle, for GIT_SSL_CAINFO when the user has not set it.
// Computed once per process.
const std::optional<std::string>& find_ca_bundle();

// What a git process left behind: exit status (128+signal when killed) and
// its raw output.
struct GitOutput {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs one git process in `folder` and waits for it. A non-zero exit is not
// an error here; only a failure to start the process is, or a server that
// sent nothing at all for 60 seconds of a transfer ("El servidor no
// responde."). The process is killed when the calling thread ends, so it
// never outlives the program.
Result<GitOutput> git_command(const GitIdentity& id, const std::string& folder,
                              const std::vector<std::string>& args);
// Standard output (lossy UTF-8, untrimmed) on exit status 0, else the mapped
// message.
Result<std::string> run_git(const GitIdentity& id, const std::string& folder,
                            const std::vector<std::string>& args);
// True only when git started and exited with status 0.
bool git_ok(const GitIdentity& id, const std::string& folder, const std::vector<std::string>& args);
// The HEAD commit id, or empty text on any failure (also before the first commit).
std::string head_commit(const GitIdentity& id, const std::string& folder);

// git runs in a process group of its own, out of reach of the signals a
// terminal sends to the program's group (Ctrl-C, Ctrl-\, a closed window)
// and of a request to end sent to the program alone. Once this is called,
// those signals reach every git run under way as well; the program waits a
// moment (2 seconds at most) for those runs to end, so that git removes its
// lock files, and then ends as the signal would have made it. A second
// signal ends it at once. A signal the program was started ignoring stays
// ignored.
void pass_interruptions_to_git();

// Turns git's standard error into the message shown to the user.
std::string map_git_error(std::string_view stderr_bytes);
// True when git's standard error shows that the server answered: a pack that
// began to arrive, refs written from the list it sent, its refusal of the
// credentials, or an HTTP status of its own (any but a gateway's 502, 503 or
// 504 and a proxy's 407 or 511). A failure that shows none of these may have
// come before the server: a name, a proxy, the connection, TLS, or a gateway
// that did not reach it, whose page git passes on as the server's words
// ("remote: …").
bool server_answered(std::string_view stderr_bytes);
// True when git's standard error says that the server went silent in
// mid-transfer.
bool server_went_silent(std::string_view stderr_bytes);
// The message for a git run that failed in `folder`: kDiskFullMessage while
// the disk it writes to has no room left (git's own words may then blame
// anything), else map_git_error.
std::string map_git_failure(const std::string& folder, std::string_view stderr_bytes);

// Test seams. The observer sees the caller's arguments of every git process
// about to start; the program override replaces the located program (none
// restores it). Both are process-wide.
using GitObserver = std::function<void(const std::string& folder, const std::vector<std::string>& args)>;
void set_git_observer(GitObserver observer);
void set_git_program_override(std::optional<std::string> program);

}  // namespace nimbrel
