#pragma once
// The window's page reaches the program only through named commands: a name,
// a JSON object of named arguments and one answer.
#include <memory>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "lib/command_reply.h"

namespace nimbrel {

// Looks `name` up in the command table, byte for byte. Returns false, without
// calling `reply`, when no command has that name (the caller answers
// "Command {name} not found"). Otherwise `reply` is called exactly once: at
// once on this thread for a quick command, later from a runtime thread for a
// task command. `args_json` is the JSON text of the arguments object.
bool dispatch_command(const std::shared_ptr<AppState>& state, const std::string& name,
                      const std::string& args_json, CommandReply reply);

// The answer the page gets for a name that is not in the table:
// "Command {name} not found".
std::string command_not_found_text(const std::string& name);

// Every name of the command table, in the table's order.
std::vector<std::string> command_names();

}  // namespace nimbrel
