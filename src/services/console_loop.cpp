#include "services/console_loop.h"

#include <exception>

#include "lib/activity.h"

namespace nimbrel {

Task<void> console_loop(std::shared_ptr<AppState> state, std::chrono::milliseconds interval) {
    for (;;) {
        try {
            // Made before the co_await: GCC 12 mishandles non-trivial temporaries inside one.
            auto upload = upload_events_async(state->store_path, state->http);
            co_await std::move(upload);
        } catch (const std::exception&) {
            // upload_events reports what matters itself; the loop only goes on.
        }
        co_await sleep_for(interval);
    }
}

}  // namespace nimbrel
