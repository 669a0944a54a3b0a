// The application: single instance, the window with the page, the page's
// command bridge, automation for the window tests, exit and restart. The page
// files, the tray and the wait for the first paint are parts of their own.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "shell/bridge_script.h"
#include "shell/first_paint.h"
#include "shell/gtk_host.h"
#include "shell/page_files.h"
#include "shell/shell.h"
#include "shell/tray_icons.h"
#include "util/program_file.h"

namespace nimbrel::shell {
namespace {

// ---- the application --------------------------------------------------------

class GtkApp final : public App {
public:
    GtkApp(AppConfig config, Hooks hooks)
        : config_(std::move(config)),
          hooks_(std::move(hooks)),
          page_(config_.assets_prefix, config_.window.start_page, config_.content_security_policy),
          trays_(config_.identifier,
                 [this] {
                     if (hooks_.tray_gone) hooks_.tray_gone(*this);
                 }),
          paint_(config_.paint_report) {}

    GtkWindow* window(const std::string& label) override {
        return label == config_.window.label ? window_ : nullptr;
    }
    WebKitWebView* web_view(const std::string& label) override {
        return label == config_.window.label ? view_ : nullptr;
    }
    void set_title(const std::string& label, const std::string& title) override {
        if (auto* w = window(label)) gtk_window_set_title(w, title.c_str());
    }
    void set_icon(const std::string& label, const Image& icon) override;
    void show_window(const std::string& label) override {
        GtkWindow* w = window(label);
        if (!w) return;
        // Undoes a minimise first, so that showing and presenting bring back a window the user had
        // minimised and not only one that was hidden.
        gtk_window_deiconify(w);
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_present(w);
    }
    void hide_window(const std::string& label) override {
        if (GtkWindow* w = window(label)) gtk_widget_hide(GTK_WIDGET(w));
    }
    void minimize_window(const std::string& label) override {
        if (GtkWindow* w = window(label)) gtk_window_iconify(w);
    }
    void unhide_window(const std::string& label) override {
        GtkWindow* w = window(label);
        if (!w || gtk_widget_get_visible(GTK_WIDGET(w))) return;
        // Minimised before it is mapped, the window is mapped minimised: the
        // desktop lists it without putting it in front of the user.
        gtk_window_iconify(w);
        gtk_widget_show(GTK_WIDGET(w));
    }
    void after_first_paint(std::function<void()> fn) override { paint_.after(std::move(fn)); }
    Status add_tray(TraySpec spec) override { return trays_.add(std::move(spec)); }
    bool set_tray(const std::string& id, const TrayPicture& picture) override { return trays_.set(id, picture); }
    bool tray_shown() override { return trays_.shown(); }
    std::shared_ptr<UiHost> host() override { return host_; }
    void exit(int code) override {
        // Kept for run(), which returns this value once g_application_run comes back after the
        // quit.
        exit_code_ = code;
        g_application_quit(G_APPLICATION(app_));
    }
    void restart() override;
    const AppConfig& config() const override { return config_; }

    // Returns 101 when the display cannot be opened or registration fails, 0 when another instance
    // already runs, and otherwise the code last passed to exit().
    int run();

private:
    static void on_activate(GtkApplication*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    // Returning no widget refuses every request from the page for a new view, so popups never get
    // a window of their own.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

    void create_window();
    void answer_command(WebKitScriptMessageReply* reply, JSCContext* context, const CommandAnswer& answer);

    AppConfig config_;
    Hooks hooks_;
    GtkApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    // Set by the first activate. Later activates come from another instance starting up.
    bool started_ = false;
    int exit_code_ = 0;
    PageFiles page_;
    TrayIcons trays_;
    FirstPaint paint_;
    std::shared_ptr<UiHost> host_;
};

// New-window requests are always dropped. Navigations are dropped when their URI fails
// on_page_origin. Any other decision type, and any on-origin navigation, returns FALSE so WebKit's
// own handling goes on.
gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
        if (!on_page_origin(webkit_uri_request_get_uri(req))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// A command from the page: {cmd, args} where args is the arguments' JSON text.
gboolean GtkApp::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    JSCContext* context = jsc_value_get_context(value);
    // Gives an empty string when the message is not an object or the property is missing or not a
    // string, so a malformed message reads as an empty command name and no arguments.
    const auto text_of = [&](const char* name) {
        std::string out;
        if (!jsc_value_is_object(value)) return out;
        JSCValue* v = jsc_value_object_get_property(value, name);
        if (v && jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            out = s ? s : "";
            g_free(s);
        }
        if (v) g_object_unref(v);
        return out;
    };
    const std::string name = text_of("cmd");
    std::string args = text_of("args");
    // "{}" matches what the bridge sends for undefined arguments, so the hook always gets JSON
    // object text.
    if (args.empty()) args = "{}";

    // Only our own page may run commands.
    if (!self->view_ || !on_page_origin(webkit_web_view_get_uri(self->view_)) || !self->hooks_.command) {
        // Refused messages get the same text as an unknown command: `[false,"Command x not
        // found"]` for cmd "x".
        self->answer_command(reply, context, CommandAnswer{false, "Command " + name + " not found"});
        return TRUE;
    }

    // The reply and the context must outlive this handler, because the hook may answer later. The
    // extra references are dropped only after the answer has been posted and sent on the main
    // thread.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    // The reply may come from any thread and at most once; it is answered on the main thread.
    auto answered = std::make_shared<std::once_flag>();
    CommandReply on_answer = [self, reply, context, answered](CommandAnswer answer) {
        // A second call of on_answer does nothing, so the hook answering and the not-found
        // fallback can never both reply.
        std::call_once(*answered, [&] {
            post_to_main([self, reply, context, answer = std::move(answer)] {
                self->answer_command(reply, context, answer);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
    };
    if (!self->hooks_.command(name, args, on_answer)) {
        on_answer(CommandAnswer{false, "Command " + name + " not found"});
    }
    // TRUE tells WebKit that the reply belongs to this handler, even when the answer comes later.
    return TRUE;
}

void GtkApp::answer_command(WebKitScriptMessageReply* reply, JSCContext* context, const CommandAnswer& answer) {
    // Gives the array text the bridge parses. For example, {true, "{\"n\":1}"} becomes
    // `[true,"{\"n\":1}"]`: the bridge parses it, then parses element 1 again and resolves with
    // {n:1}.
    const std::string text = json_dump(Json::array({answer.ok, answer.body}));
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config_.product_name.c_str());
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // Each automation session that asks for a view is given the one existing view, not a new one.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

WebKitWebView* GtkApp::on_automation_view(WebKitAutomationSession*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // Shown first so the automation client drives a visible, mapped window.
    self->show_window(self->config_.window.label);
    return self->view_;
}

gboolean GtkApp::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // TRUE from the hook stops GTK's default handling, so the window is not destroyed. Without a
    // hook, or when it returns false, the close goes ahead.
    if (self->hooks_.close_requested && self->hooks_.close_requested(*self, self->config_.window.label)) {
        return TRUE;
    }
    return FALSE;
}

void GtkApp::create_window() {
    const std::filesystem::path data = config_.data_dir;
    // Both WebKit stores sit under the configured data directory, as "webview" and
    // "webview-cache".
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (data / "webview").c_str(), "base-cache-directory", (data / "webview-cache").c_str(),
        nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    if (config_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    // The PageFiles member is passed with no destroy notify, because it lives as long as the app
    // object.
    webkit_web_context_register_uri_scheme(context_, kPageScheme, PageFiles::serve, &page_, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure and CORS-enabled, so pages on the custom scheme get the same treatment as secure web
    // origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start and only in the top frame, so window.nimbrel exists before any
    // page script runs, and subframes do not get it.
    WebKitUserScript* bridge =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // The "::nimbrel" detail must match kBridgeHandler, or no page message reaches
    // on_script_message.
    g_signal_connect(content, "script-message-with-reply-received::nimbrel", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    // Developer tools and console output to stdout are turned on only for automation builds.
    webkit_settings_set_enable_developer_extras(settings, config_.automation);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, config_.automation);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, "settings", settings, "is-controlled-by-automation",
                                         config_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    // Set up before the start page is requested, so the first finished load is seen.
    paint_.watch(view_);

    const auto& w = config_.window;
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, w.title.c_str());
    gtk_window_set_default_size(window_, w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    // Must come after window_ is set, because set_icon finds the window through window(label).
    if (config_.default_icon) set_icon(w.label, *config_.default_icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + w.start_page).c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
}

void GtkApp::set_icon(const std::string& label, const Image& icon) {
    GtkWindow* w = window(label);
    // Anything other than tightly packed 8-bit RGBA is ignored. For example, 32×32 needs exactly
    // 4096 bytes.
    if (!w || icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
        return;
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // Has an alpha channel, 8 bits per sample and a row stride of width×4. The pixbuf keeps its
    // own reference to the bytes, so unreffing them here is allowed.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(w, pixbuf);
    g_object_unref(pixbuf);
}

void GtkApp::restart() {
    // execve replaces the process image without flushing stdio buffers, so pending output would be
    // lost.
    std::fflush(stdout);
    std::fflush(stderr);
    // Give up the single-instance name first, or the new start could find it
    // still taken and hand over to this dying process.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
        // The reply is ignored and the call waits at most 5 seconds. The flush that follows makes
        // sure the release has left the process before the exec.
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", config_.identifier.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    std::string program = config_.restart_program;
    char* argv[] = {program.data(), nullptr};
    auto env = child_environment();
    // Where the window always runs (see main); said again so the new start
    // never depends on it.
    move_to_neutral_start_folder();
    // Returns only on failure; on success the new program takes over this process id.
    execve(program.c_str(), argv, environment_pointers(env).data());
    std::fprintf(stderr, "No se pudo reiniciar Nimbrel (%s): %s\n", program.c_str(), std::strerror(errno));
    // Inside the class this calls the member exit(), not the C library one. The main loop quits
    // and run() returns 0.
    exit(0);
}

void GtkApp::on_activate(GtkApplication*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // GApplication sends activate to the primary instance again whenever another start hands over
    // to it.
    if (self->started_) {
        if (self->hooks_.second_instance) self->hooks_.second_instance(*self);
        return;
    }
    self->started_ = true;
    self->create_window();
    self->paint_.moments.window = wall_ms();
    if (self->hooks_.setup) {
        Status status = self->hooks_.setup(*self);
        if (!status.ok()) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         status.error().c_str());
            // Quits the loop once it returns to it, so run() returns 101. The setup moment below
            // is still recorded.
            self->exit(101);
        }
    }
    self->paint_.moments.setup = wall_ms();
}

int GtkApp::run() {
    paint_.moments.run = wall_ms();
    // Must come before the toolkit is initialised, so the name applies to every window.
    g_set_prgname("nimbrel");  // X class "Nimbrel", whatever the executable is called
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error al arrancar Nimbrel: no se puede abrir la pantalla\n");
        return 101;
    }
    app_ = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    // Registering before running is what tells whether another process already owns the
    // identifier.
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
        std::fprintf(stderr, "error al arrancar Nimbrel: %s\n", error ? error->message : "");
        if (error) g_error_free(error);
        return 101;
    }
    if (g_application_get_is_remote(G_APPLICATION(app_))) {
        // Another instance runs: it brings its window forward, this one ends.
        g_application_activate(G_APPLICATION(app_));
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
        return 0;
    }
    page_.list();
    // Made before the loop starts, so host() is already set when the setup hook runs.
    host_ = make_gtk_host(*this);
    g_application_hold(G_APPLICATION(app_));  // the program lives on in the tray with no window shown
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    // No arguments are passed, so the primary instance emits activate exactly once at start.
    g_application_run(G_APPLICATION(app_), 0, nullptr);
    return exit_code_;
}

}  // namespace

int run_app(AppConfig config, Hooks hooks) {
    // Lives until the process ends: the runtime's threads may still post to it.
    auto* app = new GtkApp(std::move(config), std::move(hooks));
    return app->run();
}

}  // namespace nimbrel::shell
