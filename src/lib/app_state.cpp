/*
 * Copies the shared Config under config_lock, so readers hold no lock afterwards.
 */
#include "lib/app_state.h"

namespace nimbrel {

Config config_snapshot(AppState& state) {
    std::lock_guard lock(state.config_lock);
    return state.config;
}

}  // namespace nimbrel
