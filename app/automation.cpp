// Test builds only: commands the window tests use to send events from the
// core's side, so they can follow payloads to the page byte for byte, and to
// read the open folder chooser as the toolkit shows it.
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>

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

// The visible file chooser's title, the labels of its accept and cancel
// buttons and the folder it shows; null when none is open. Main thread.
Json open_file_chooser() {
    Json answer;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
        GtkDialog* dialog = GTK_DIALOG(w->data);
        auto label = [dialog](int response) -> std::string {
            GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
            const char* text = button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
            return text ? text : "";
        };
        char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
        answer = Json{{"title", title ? title : ""},
                      {"accept", label(GTK_RESPONSE_ACCEPT)},
                      {"cancel", label(GTK_RESPONSE_CANCEL)},
                      {"folder", folder ? folder : ""}};
        g_free(folder);
    }
    g_list_free(windows);
    return answer;
}

}  // namespace

// automation_file_chooser {}: answers open_file_chooser(); the page's
// commands arrive on the main thread.
// automation_emit {event, payloads: [values], rawStrings: [hex]}: emits each
// payload, then each raw byte string as a JSON string, in order, from a
// runtime worker; answers null once all are sent.
// automation_notify {title, body}: shows a desktop notification from a
// runtime worker, as the background tasks do; answers null once it is handed on.
bool automation_command(const std::string& name, const std::string& args_json, CommandReply& reply) {
    const char* enabled = test_knob("NIMBREL_AUTOMATION");
    if (!enabled || std::string(enabled) != "1") return false;
    if (name == "automation_file_chooser") {
        reply(CommandAnswer{true, json_dump(open_file_chooser())});
        return true;
    }
    if (name != "automation_emit" && name != "automation_notify") return false;
    auto state = registered_state();
    const auto args = json_parse(args_json);
    if (!state || !state->ui || !args || !args->is_object()) {
        reply(CommandAnswer{false, "argumentos no válidos"});
        return true;
    }
    if (name == "automation_notify") {
        asio::post(Runtime::instance().executor(), [state, args = *args, reply = std::move(reply)] {
            state->ui->show_notification(args.value("title", ""), args.value("body", ""));
            reply(CommandAnswer{true, "null"});
        });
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
