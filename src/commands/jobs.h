#pragma once
// Blocking jobs of the window's commands, and the last steps of a command that
// changes a project.
//
// The git engine blocks while its processes run, so a command hands its git
// work to the runtime's blocking pool and waits there without holding a
// runtime worker. Work that changes a working copy or computes a status holds
// AppState's git lock for that working copy; the lock is never taken together
// with another lock of AppState (but the silence lock, for a single note), and
// it is not re-entrant.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "commands/command.h"
#include "commands/opening.h"
#include "git/op_result.h"
#include "lib/activity.h"
#include "lib/app_state.h"
#include "lib/project_views.h"
#include "lib/session.h"
#include "services/refresh.h"
#include "util/result.h"
#include "util/runtime.h"

namespace nimbrel {

// The failure text of a job that ended abnormally: "La tarea {job} se
// interrumpió: {reason}".
std::string job_failure_text(std::string_view job, std::exception_ptr error);

namespace detail {
template <class T>
struct AsResult {
    using type = Result<T>;
};
template <class T>
struct AsResult<Result<T>> {
    using type = Result<T>;
};
}  // namespace detail

// Runs `job` on the blocking pool and waits for it. A job that returns a
// Result<T> gives it unchanged; any other value V comes back as Result<V>. An
// exception escaping the job becomes the failure text of job_failure_text, so
// the command records and answers it like any other failure. `name` names the
// job in that text. `job` must be a named closure moved in (see run_blocking).
template <class F, class R = std::invoke_result_t<F&>>
Task<typename detail::AsResult<R>::type> run_job(std::string name, F job) {
    static_assert(!std::is_void_v<R>, "a job returns a value");
    using Out = typename detail::AsResult<R>::type;
    std::exception_ptr error;
    std::optional<Out> out;
    auto guarded = [&job, &error, &out] {
        try {
            out.emplace(job());
        } catch (...) {
            error = std::current_exception();
        }
    };
    co_await run_blocking(std::move(guarded));
    if (error) co_return Out(fail(job_failure_text(name, error)));
    co_return std::move(*out);
}

// Whether an operation gives up when the server does not answer (saving and
// downloading end on a failed fetch), or may go on without it.
enum class ServerNeed { Optional, Required };

// A job that changes a project's working copy: on the blocking pool it builds
// the session's git identity, runs `op(identity, folder)` under the git lock
// of the working copy, releases the lock, recomputes and caches the project's
// status (no fetch, no notification: update_project_status takes the lock
// again by itself), sends "projects-changed", and gives the operation's value
// unchanged. The last two steps run whatever the operation's outcome, also
// when it throws (that is then answered as job_failure_text). `op` returns a
// Result<T> (GitResult<OpResult>, Result<ConflictPreview>, ...).
//
// What the operation's fetch found, or a transfer that ended it for the
// server's silence, is noted for the project, so its status reads offline or
// connected. An operation that needs the server and, while it
// waited for the working copy, saw another transfer of the project (the
// refresh's fetch) find the server silent answers kServerSilentMessage at once
// instead of waiting for the server a second time.
template <class Op>
auto run_locked_job(std::shared_ptr<AppState> state, Session session, Project project, std::string name, Op op,
                    ServerNeed need = ServerNeed::Optional)
    -> Task<typename detail::AsResult<std::invoke_result_t<Op&, const GitIdentity&, const std::string&>>::type> {
    auto job = [state, session = std::move(session), project = std::move(project), op = std::move(op),
                need]() mutable {
        const GitIdentity identity = git_identity(session);
        auto settle = [&] {
            update_project_status(*state, identity, project, false, false);
            emit_projects_changed(*state);
        };
        try {
            const auto waiting_since = std::chrono::steady_clock::now();
            auto hold = state->git_lock.hold(project.path);
            const auto silent_since = server_silent_since(*state, project.id);
            FetchRecord fetches;
            auto value = need == ServerNeed::Required && silent_since && *silent_since >= waiting_since
                             ? decltype(op(identity, project.path))(fail(kServerSilentMessage))
                             : op(identity, project.path);
            note_operation_transfers(*state, project.id, fetches,
                                     !value.ok() && value.error() == kServerSilentMessage);
            hold.release();
            settle();
            return value;
        } catch (...) {
            settle();
            throw;
        }
    };
    co_return co_await run_job(std::move(name), std::move(job));
}

// A read-only git job (listings) that may run beside a locked job on the same
// working copy: `op(identity, folder)` on the blocking pool, without the git
// lock, no status recomputed and nothing sent.
template <class Op>
auto run_unlocked_job(Session session, Project project, std::string name, Op op)
    -> Task<typename detail::AsResult<std::invoke_result_t<Op&, const GitIdentity&, const std::string&>>::type> {
    auto job = [session = std::move(session), project = std::move(project), op = std::move(op)]() mutable {
        return op(git_identity(session), project.path);
    };
    co_return co_await run_job(std::move(name), std::move(job));
}

// The last steps of every command that answers an OpResult: records `event`
// with the outcome (a collision first records its "conflicto" event, see
// record_outcome) and turns the outcome into the answer: a failure text stays
// the failure; an OpResult, whatever its `ok`, is the success answer with the
// keys `ok`, `message`, `conflicts`.
Answer answer_outcome(AppState& state, ActivityEvent event, const Result<OpResult>& outcome,
                      std::string_view context);

// The whole road of a command that changes one project and answers an
// OpResult, after its arguments were read and its event opened: finds the
// project, requires the session (either failure is recorded on `event` and
// answered, with no git work and no refresh), runs `op` as a locked job that
// needs the server (run_locked_job) and ends with answer_outcome and `context`.
template <class Op>
Task<Answer> run_project_operation(std::shared_ptr<AppState> state, ActivityEvent event, std::string project_id,
                                   std::string job_name, std::string context, Op op) {
    auto opened = open_project_session(*state, project_id);
    if (!opened) co_return answer_outcome(*state, std::move(event), opened.failure(), context);
    Result<OpResult> outcome = co_await run_locked_job(state, std::move(opened->session), std::move(opened->project),
                                                       std::move(job_name), std::move(op), ServerNeed::Required);
    co_return answer_outcome(*state, std::move(event), outcome, context);
}

}  // namespace nimbrel
