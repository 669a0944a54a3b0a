#include "shell/gtk_host.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "shell/bridge_script.h"
#include "shell/shell.h"
#include "util/text.h"

namespace nimbrel::shell {
namespace {

// Desktop notifications over the session bus, every call asynchronous: a
// notification service that never answers must not hold up the window. The
// capabilities are read before each notification, so the body is escaped
// exactly when the service running now reads markup.
constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";

struct PendingNotification {
    std::string app_name;
    std::string desktop_entry;
    std::string title;
    std::string body;
};

bool caps_include_markup(GVariant* reply) {
    GVariant* caps = nullptr;
    g_variant_get(reply, "(@as)", &caps);
    bool markup = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, caps);
    const char* cap = nullptr;
    while (g_variant_iter_next(&iter, "&s", &cap)) {
        if (g_strcmp0(cap, "body-markup") == 0) markup = true;
    }
    g_variant_unref(caps);
    return markup;
}

void on_notified(GObject* bus, GAsyncResult* result, gpointer) {
    // Nobody waits for the id; a refusal or a time-out is dropped, as a lost
    // notification is not worth an error of its own.
    if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr)) {
        g_variant_unref(reply);
    }
}

void on_capabilities(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingNotification> n(static_cast<PendingNotification*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    // No answer: no notification service either, or one that is stuck.
    if (!reply) return;
    const bool markup = caps_include_markup(reply);
    g_variant_unref(reply);
    const std::string text = notification_body(n->body, markup);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(n->desktop_entry.c_str()));
    g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(getpid()));
    g_dbus_connection_call(G_DBUS_CONNECTION(bus), kNotifyName, kNotifyPath, kNotifyName, "Notify",
                           g_variant_new("(susssasa{sv}i)", n->app_name.c_str(), 0u, "", n->title.c_str(),
                                         text.c_str(), nullptr, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified, nullptr);
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingNotification> n(static_cast<PendingNotification*>(data));
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) return;
    g_dbus_connection_call(bus, kNotifyName, kNotifyPath, kNotifyName, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_capabilities,
                           n.release());
    g_object_unref(bus);
}

// Main thread only. The name as the system gave it, to start the next chooser there.
using LastFolder = std::shared_ptr<std::string>;

struct FolderRequest {
    std::function<void(std::optional<std::string>)> done;
    LastFolder last_folder;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<FolderRequest*>(data);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // Null when the choice is not a local path.
        if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = utf8_lossy(file);
            *request->last_folder = file;
            g_free(file);
        }
    }
    auto done = std::move(request->done);
    delete request;
    g_object_unref(dialog);
    done(std::move(chosen));
}

class GtkHost final : public UiHost {
public:
    explicit GtkHost(App& app) : app_(app) {}

    void emit(const std::string& event, const Json& payload) override {
        // Serialised here, so the payload is fixed at the moment of the call;
        // it reaches the page as a string argument, never as script source.
        std::string name = utf8_lossy(event);
        std::string json = json_dump(payload);
        post_to_main([this, name = std::move(name), json = std::move(json)] { deliver(name, json); });
    }

    void update_tray(const std::vector<int>& codes, std::size_t project_count) override {
        if (!app_.config().tray_picture) return;
        post_to_main([this, picture = app_.config().tray_picture(codes, project_count)] {
            app_.set_tray(kMainTray, picture);
        });
    }

    void show_notification(const std::string& title, const std::string& body) override {
        post_to_main([this, title = utf8_lossy(title), body = utf8_lossy(body)] {
            auto* n = new PendingNotification{app_.config().product_name, app_.config().identifier, title, body};
            // The session bus is the one the single-instance name holds, already
            // open; the callbacks run on the main thread, never waited for.
            g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, n);
        });
    }

    void run_on_main(std::function<void()> fn) override { post_to_main(std::move(fn)); }

    void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override {
        post_to_main([this, title = utf8_lossy(title), done = std::move(done)]() mutable {
            // Labels of our own: the toolkit's follow the desktop's language.
            GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                title.c_str(), app_.window(app_.config().window.label), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                "_Elegir", "_Cancelar");
            gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
            // Left alone the chooser opens on the recent files, empty for a new user.
            const std::string& start = last_folder_->empty() ? std::string(g_get_home_dir()) : *last_folder_;
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
            auto* request = new FolderRequest{std::move(done), last_folder_};
            g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), request);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        });
    }

    void quit() override {
        post_to_main([this] { app_.exit(0); });
    }

    void restart() override {
        post_to_main([this] { app_.restart(); });
    }

private:
    void deliver(const std::string& name, const std::string& json) {
        WebKitWebView* view = app_.web_view(app_.config().window.label);
        if (!view) return;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "e", g_variant_new_string(name.c_str()));
        g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(json.c_str()));
        webkit_web_view_call_async_javascript_function(view, kDeliverCall, -1, g_variant_builder_end(&args), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    }

    App& app_;
    LastFolder last_folder_ = std::make_shared<std::string>();
};

}  // namespace

std::string notification_body(const std::string& body, bool markup) {
    if (!markup) return body;
    char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    std::string out = escaped;
    g_free(escaped);
    return out;
}

std::shared_ptr<UiHost> make_gtk_host(App& app) { return std::make_shared<GtkHost>(app); }

}  // namespace nimbrel::shell
