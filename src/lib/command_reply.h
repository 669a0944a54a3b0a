#pragma once
// One answer to a command of the window's page, and how it is handed back.
// The desktop shell carries it to the page; the command layer produces it.
#include <functional>
#include <string>

namespace nimbrel {

// With `ok` the body is the JSON text of the success value; without it the
// body is the Spanish failure text, shown unchanged.
struct CommandAnswer {
    bool ok = false;
    std::string body;
};

using CommandReply = std::function<void(CommandAnswer)>;

}  // namespace nimbrel
