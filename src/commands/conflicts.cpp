#include "commands/bodies.h"

namespace nimbrel::cmd {

// Not offered by this build yet: each answers kNotAvailableMessage.
Task<Answer> conflict_preview(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }
Task<Answer> resolve_conflicts(std::shared_ptr<AppState>, Args) { co_return fail(kNotAvailableMessage); }

}  // namespace nimbrel::cmd
