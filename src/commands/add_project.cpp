#include "commands/bodies.h"

namespace nimbrel::cmd {

// Not offered by this build yet: each answers kNotAvailableMessage.
Task<Answer> list_remote_repos(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }
Task<Answer> add_project(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }

}  // namespace nimbrel::cmd
