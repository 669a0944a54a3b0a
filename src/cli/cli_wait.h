#pragma once
// The command line runs on the main thread; a blocking server call is handed
// to the runtime's blocking pool and waited for there, so the subcommands wait
// the same way whether a call blocks or not.
#include <utility>

#include "util/result.h"
#include "util/runtime.h"
#include "util/text.h"

namespace nimbrel {

// A server call's failure quotes the server, so it comes back as a one-line
// field: nothing the server sends can start a line of its own on the "Error:"
// line.
template <class F>
auto wait_blocking(F f) {
    auto result = block_on(run_blocking(std::move(f)));
    if (!result) result = fail(terminal_field(result.error()));
    return result;
}

}  // namespace nimbrel
