/*
 * Reads environment overrides only in builds that define NIMBREL_TESTING; elsewhere every lookup
 * yields nothing, so behaviour never depends on the environment.
 */
#include "util/test_knobs.h"

#include <cstdlib>
#include <string_view>

#include "util/text.h"

namespace nimbrel {

const char* test_knob([[maybe_unused]] const char* name) {
#ifdef NIMBREL_TESTING
    const char* v = std::getenv(name);
    if (v && *v) return v;
#endif
    return nullptr;
}

std::optional<std::uint64_t> test_knob_number(const char* name) {
    const char* v = test_knob(name);
    if (!v) return std::nullopt;
    // Only digits are allowed here because parse_u64 would take "+5" as 5; here "+5" gives none.
    for (const char* p = v; *p; ++p)
        if (*p < '0' || *p > '9') return std::nullopt;
    return parse_u64(v);
}

}  // namespace nimbrel
