/*
 * Non-throwing wrappers over nlohmann ordered_json output and parsing.
 */
#include "util/json.h"

namespace nimbrel {

std::string json_dump(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::optional<Json> json_parse(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

}  // namespace nimbrel
