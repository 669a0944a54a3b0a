/*
 * Reads a command's arguments object by key and type. Each typed reader fetches the member through
 * member, checks its JSON kind (and range, for integers), and wraps any mismatch reason from
 * describe or wrong_type in invalid, so every failure names the key and the command. Both
 * constructors leave object_ holding a JSON object, which the lookups rely on.
 */
#include <limits>

#include "commands/command.h"

namespace nimbrel {

namespace {

// How a reason names the value it found.
std::string describe(const Json& value) {
    // Strings and floats are shown through json_dump, so a string appears quoted, e.g. string "5";
    // arrays and objects are named only by kind, and other kinds fall to "value".
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + json_dump(value) + "`";
        case Json::value_t::string: return "string " + json_dump(value);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string wrong_type(const Json& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

// A JSON integer that fits in `Max`; anything else is the reader's reason.
template <class T>
Result<T> read_unsigned(const Json& value, std::string_view expected) {
    // The limit is widened to 64 bits so both branches compare in one type: 4294967295 for u32,
    // and the whole unsigned range for u64.
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max) return fail("invalid value: " + describe(value) + ", expected " + std::string(expected));
        return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        // Negatives are rejected before the cast, which would wrap them; e.g. -1 gives "invalid
        // value: integer `-1`, expected u32". Floats and non-numbers get the wrong-type reason
        // below.
        if (n < 0 || static_cast<std::uint64_t>(n) > max)
            return fail("invalid value: " + describe(value) + ", expected " + std::string(expected));
        return static_cast<T>(n);
    }
    return fail(wrong_type(value, expected));
}

}  // namespace

Answer answer_json(const Json& value) { return json_dump(value); }
Answer answer_null() { return std::string("null"); }

Args::Args(std::string command, Json object) : command_(std::move(command)), object_(std::move(object)) {
    // Any non-object value is replaced by an empty object, so every key then reads as missing
    // rather than breaking find.
    if (!object_.is_object()) object_ = Json::object();
}

// Unparsable text becomes an empty object; parsed text that is not an object is emptied by the
// delegated constructor.
Args::Args(std::string command, std::string_view json_text)
    : Args(std::move(command), json_parse(json_text).value_or(Json::object())) {}

Failure<std::string> Args::invalid(std::string_view key, const std::string& reason) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

Result<const Json*> Args::member(std::string_view key) const {
    auto it = object_.find(std::string(key));
    // The key appears twice in the full text, e.g. "invalid args `id` for command `x`: command x
    // missing required key id".
    if (it == object_.end())
        return invalid(key, "command " + command_ + " missing required key " + std::string(key));
    // The pointer aims into object_ and is valid only while this Args lives.
    return &*it;
}

Result<std::string> Args::text(std::string_view key) const {
    auto value = member(key);
    if (!value) return value.failure();
    if (!(*value)->is_string()) return invalid(key, wrong_type(**value, "a string"));
    return (*value)->get<std::string>();
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
    auto value = member(key);
    if (!value) return value.failure();
    auto n = read_unsigned<std::uint32_t>(**value, "u32");
    // read_unsigned gives a bare reason; it is wrapped here with the key and the command.
    if (!n) return invalid(key, n.error());
    return n;
}

Result<std::uint64_t> Args::u64(std::string_view key) const {
    auto value = member(key);
    if (!value) return value.failure();
    auto n = read_unsigned<std::uint64_t>(**value, "u64");
    if (!n) return invalid(key, n.error());
    return n;
}

Result<bool> Args::boolean(std::string_view key) const {
    auto value = member(key);
    if (!value) return value.failure();
    if (!(*value)->is_boolean()) return invalid(key, wrong_type(**value, "a boolean"));
    return (*value)->get<bool>();
}

Result<std::optional<bool>> Args::optional_bool(std::string_view key) const {
    auto it = object_.find(std::string(key));
    // This skips member, so an absent key or null is success with no value instead of a
    // missing-key failure.
    if (it == object_.end() || it->is_null()) return std::optional<bool>();
    if (!it->is_boolean()) return invalid(key, wrong_type(*it, "a boolean"));
    return std::optional<bool>(it->get<bool>());
}

Result<std::map<std::string, std::string>> Args::text_object(std::string_view key) const {
    auto value = member(key);
    if (!value) return value.failure();
    if (!(*value)->is_object()) return invalid(key, wrong_type(**value, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [name, element] : (*value)->items()) {
        // One non-string value fails the whole map, with the outer key in the reason; out is
        // sorted by name.
        if (!element.is_string()) return invalid(key, wrong_type(element, "a string"));
        out[name] = element.get<std::string>();
    }
    return out;
}

Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
    auto value = member(key);
    if (!value) return value.failure();
    if (!(*value)->is_array()) return invalid(key, wrong_type(**value, "a sequence"));
    std::vector<std::string> out;
    for (const auto& element : **value) {
        if (!element.is_string()) return invalid(key, wrong_type(element, "a string"));
        out.push_back(element.get<std::string>());
    }
    return out;
}

}  // namespace nimbrel
