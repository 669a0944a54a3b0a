#pragma once
// JSON with the key order the records specify (nlohmann ordered_json).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nimbrel {

using Json = nlohmann::ordered_json;

// Serialises compactly; invalid UTF-8 in strings is replaced by U+FFFD. Never throws.
std::string json_dump(const Json& j);

// Parses a text; none when it is not JSON. Never throws.
std::optional<Json> json_parse(std::string_view text);

}  // namespace nimbrel
