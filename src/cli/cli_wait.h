#pragma once
// The command line runs on the main thread; a blocking server call is handed
// to the runtime's blocking pool and waited for there, so the subcommands wait
// the same way whether a call blocks or not.
#include <utility>

#include "util/runtime.h"

namespace nimbrel {

template <class F>
auto wait_blocking(F f) {
    return block_on(run_blocking(std::move(f)));
}

}  // namespace nimbrel
