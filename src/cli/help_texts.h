#pragma once
// The manual and the help text of each group of subcommands.
#include <optional>
#include <string_view>

namespace nimbrel {

// The manual, ending with a line feed.
std::string_view cli_manual();

// The help text for a lower-cased command word (without a final line feed), or
// none when the word has no help.
std::optional<std::string_view> command_help(std::string_view lowered_word);

}  // namespace nimbrel
