#include "commands/bodies.h"

namespace nimbrel::cmd {

// Not offered by this build yet: each answers kNotAvailableMessage.
Task<Answer> update_check(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }
Task<Answer> update_install(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }

}  // namespace nimbrel::cmd
