#include "commands/bodies.h"

namespace nimbrel::cmd {

// Not offered by this build yet: each answers kNotAvailableMessage.
Task<Answer> list_actions(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }
Task<Answer> list_runs(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }
Task<Answer> run_jobs(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }
Task<Answer> job_log(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }
Task<Answer> run_action(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }

}  // namespace nimbrel::cmd
