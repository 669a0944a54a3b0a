// Test builds only: a command the window tests use to send events from the
// core's side, so they can follow payloads to the page byte for byte.
#include <cstdlib>
#include <string>

#include "app/setup.h"
#include "util/json.h"
#include "util/runtime.h"
#include "util/test_knobs.h"

namespace nimbrel {

#ifdef NIMBREL_TESTING
namespace {

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace

// automation_emit {event, payloads: [values], rawStrings: [hex]}: emits each
// payload, then each raw byte string as a JSON string, in order, from a
// runtime worker; answers null once all are sent.
bool automation_command(const std::string& name, const std::string& args_json, CommandReply& reply) {
    const char* enabled = test_knob("NIMBREL_AUTOMATION");
    if (name != "automation_emit" || !enabled || std::string(enabled) != "1") return false;
    auto state = registered_state();
    const auto args = json_parse(args_json);
    if (!state || !state->ui || !args || !args->is_object()) {
        reply(CommandAnswer{false, "argumentos no válidos"});
        return true;
    }
    asio::post(Runtime::instance().executor(), [state, args = *args, reply = std::move(reply)] {
        const std::string event = args.value("event", "");
        for (const auto& payload : args.value("payloads", Json::array())) state->ui->emit(event, payload);
        for (const auto& hex : args.value("rawStrings", Json::array())) {
            state->ui->emit(event, Json(from_hex(hex.get<std::string>())));
        }
        reply(CommandAnswer{true, "null"});
    });
    return true;
}
#else
bool automation_command(const std::string&, const std::string&, CommandReply&) { return false; }
#endif

}  // namespace nimbrel
