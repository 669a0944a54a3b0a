#include "commands/bodies.h"

namespace nimbrel::cmd {

// Not offered by this build yet: each answers kNotAvailableMessage.
Task<Answer> list_branches(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }
Task<Answer> create_branch(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }
Task<Answer> delete_branch(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }
Task<Answer> switch_branch(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }
Task<Answer> bring_base(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }

}  // namespace nimbrel::cmd
