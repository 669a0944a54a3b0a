#pragma once
// The desktop program's periodic upload of the activity queue, so events left
// behind while the console was unreachable still arrive without a new event.
#include <chrono>
#include <memory>

#include "lib/app_state.h"
#include "util/runtime.h"

namespace nimbrel {

inline constexpr std::chrono::seconds kConsoleUploadInterval{300};

// Uploads the queue at once, then again `interval` after each upload ends,
// until the process ends. Never fails.
Task<void> console_loop(std::shared_ptr<AppState> state,
                        std::chrono::milliseconds interval = kConsoleUploadInterval);

}  // namespace nimbrel
