#pragma once
// What a command body is made of: its arguments, read by name and type, and
// its answer. Every body of the command table has one of two shapes:
//
//   Answer body(AppState& state, const Args& args);                 quick
//   Task<Answer> body(std::shared_ptr<AppState> state, Args args);  task
//
// A body reads all its arguments first, in the table's order, and returns the
// first reading failure unchanged before it does any work (nothing recorded,
// nothing changed). Bodies never throw on purpose; the dispatcher turns an
// escaping exception into a failure answer all the same.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/runtime.h"

namespace nimbrel {

struct AppState;

// A command's answer: the JSON text of the success value, or the Spanish
// failure text that the page shows unchanged.
using Answer = Result<std::string>;

// The success answer carrying `value`.
Answer answer_json(const Json& value);
// The success answer `null`.
Answer answer_null();

// The arguments object of one call. Each reader looks its key up by JSON name;
// keys no reader asks for are ignored. A missing required key or a value of
// the wrong type fails with
//   "invalid args `{key}` for command `{command}`: {reason}"
// where a missing key's reason is "command {command} missing required key {key}"
// and a wrong type's reason names what was found and what was expected, e.g.
// "invalid type: string \"5\", expected u64" or
// "invalid value: integer `-1`, expected u32".
class Args {
public:
    // `json_text` is the call's arguments as sent; text that is not a JSON
    // object reads as an object without keys.
    Args(std::string command, std::string_view json_text);
    Args(std::string command, Json object);

    const std::string& command() const { return command_; }

    // A JSON string.
    Result<std::string> text(std::string_view key) const;
    // A JSON integer within range (negative, fractional or too large numbers
    // are a wrong type).
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    // JSON true or false.
    Result<bool> boolean(std::string_view key) const;
    // As boolean; an absent key or null gives none.
    Result<std::optional<bool>> optional_bool(std::string_view key) const;
    // An object whose values are all strings.
    Result<std::map<std::string, std::string>> text_object(std::string_view key) const;
    // An array of strings, in order.
    Result<std::vector<std::string>> text_list(std::string_view key) const;

private:
    // The member, or the missing-key failure.
    Result<const Json*> member(std::string_view key) const;
    Failure<std::string> invalid(std::string_view key, const std::string& reason) const;

    std::string command_;
    Json object_;
};

using QuickBody = Answer (*)(AppState& state, const Args& args);
using TaskBody = Task<Answer> (*)(std::shared_ptr<AppState> state, Args args);

}  // namespace nimbrel
