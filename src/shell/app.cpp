#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "shell/bridge_script.h"
#include "shell/gtk_host.h"
#include "shell/shell.h"
#include "util/text.h"

namespace nimbrel::shell {
namespace {

constexpr const char* kScheme = "nimbrel";
constexpr const char* kOrigin = "nimbrel://localhost/";

// ---- main-thread queue ------------------------------------------------------

struct MainQueue {
    std::mutex lock;
    std::deque<std::function<void()>> items;
    bool scheduled = false;
};

MainQueue& main_queue() {
    static auto* queue = new MainQueue;  // never destroyed: other threads may post at exit
    return *queue;
}

gboolean drain_main_queue(gpointer) {
    auto& q = main_queue();
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> g(q.lock);
            if (q.items.empty()) {
                q.scheduled = false;
                return G_SOURCE_REMOVE;
            }
            fn = std::move(q.items.front());
            q.items.pop_front();
        }
        fn();
    }
}

// ---- the application --------------------------------------------------------

struct Tray {
    AppIndicator* indicator = nullptr;
    std::function<void(const std::string&)> on_menu;
};

class GtkApp final : public App {
public:
    GtkApp(AppConfig config, Hooks hooks) : config_(std::move(config)), hooks_(std::move(hooks)) {}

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
        gtk_window_deiconify(w);
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_present(w);
    }
    void hide_window(const std::string& label) override {
        if (GtkWindow* w = window(label)) gtk_widget_hide(GTK_WIDGET(w));
    }
    void after_first_paint(std::function<void()> fn) override;
    Status add_tray(TraySpec spec) override;
    bool set_tray(const std::string& id, const TrayPicture& picture) override;
    std::shared_ptr<UiHost> host() override { return host_; }
    void exit(int code) override {
        exit_code_ = code;
        g_application_quit(G_APPLICATION(app_));
    }
    void restart() override;
    const AppConfig& config() const override { return config_; }

    int run();

private:
    static void on_activate(GtkApplication*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
    static void on_tray_item(GtkMenuItem* item, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_paint_time(GObject* view, GAsyncResult* result, gpointer self);
    static gboolean on_paint_wait_over(gpointer self);
    void first_paint_done();

    void create_window();
    void list_assets(const std::string& folder);
    void answer_command(WebKitScriptMessageReply* reply, JSCContext* context, const CommandAnswer& answer);
    std::string lamp_file(const Image& icon, const std::string& key);

    AppConfig config_;
    Hooks hooks_;
    GtkApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    bool started_ = false;
    int exit_code_ = 0;
    std::set<std::string> assets_;  // served paths, "/index.html" and the like
    std::map<std::string, Tray> trays_;
    bool painted_ = false;
    double run_ms_ = 0, window_ms_ = 0, setup_ms_ = 0;  // start-up moments for the paint report
    std::vector<std::function<void()>> after_paint_;
    std::shared_ptr<UiHost> host_;
};

// Resolves with the moments, in milliseconds since the epoch, of the first
// contentful paint, of the navigation's start and of the end of the
// DOMContentLoaded handlers (the desktop bench breaks the start up with them).
constexpr const char* kPaintTimeScript = R"JS(const at = await new Promise((resolve) => {
  const seen = performance.getEntriesByName('first-contentful-paint');
  if (seen.length) return resolve(seen[0].startTime);
  new PerformanceObserver((list, observer) => {
    for (const e of list.getEntries()) {
      if (e.name === 'first-contentful-paint') { observer.disconnect(); resolve(e.startTime); }
    }
  }).observe({type: 'paint', buffered: true});
});
const nav = performance.getEntriesByType('navigation')[0];
const origin = performance.timeOrigin;
return [origin + at, origin, origin + (nav ? nav.domContentLoadedEventEnd : 0)];)JS";

double wall_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

bool refused_by_policy(const char* uri) {
    return !uri || std::strncmp(uri, kOrigin, std::strlen(kOrigin)) != 0;
}

void GtkApp::list_assets(const std::string& folder) {
    char** names = g_resources_enumerate_children(folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!names) return;
    for (char** n = names; *n; ++n) {
        const std::string child = folder + *n;
        if (!child.empty() && child.back() == '/') {
            list_assets(child);
        } else {
            assets_.insert(child.substr(config_.assets_prefix.size() - 1));
        }
    }
    g_strfreev(names);
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    if (path == "/") path = "/" + self->config_.window.start_page;
    GBytes* data = nullptr;
    if (!refused_by_policy(webkit_uri_scheme_request_get_uri(request)) && self->assets_.count(path)) {
        const std::string resource = self->config_.assets_prefix + path.substr(1);
        data = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    }
    const bool found = data != nullptr;
    if (!found) data = g_bytes_new_static("", 0);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (found) {
        const std::string type = content_type_for(path);
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        if (type == "text/html") {
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        self->config_.content_security_policy.c_str());
        }
    } else {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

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
        if (refused_by_policy(webkit_uri_request_get_uri(req))) {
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
    if (args.empty()) args = "{}";

    // Only our own page may run commands.
    if (!self->view_ || refused_by_policy(webkit_web_view_get_uri(self->view_)) || !self->hooks_.command) {
        self->answer_command(reply, context, CommandAnswer{false, "Command " + name + " not found"});
        return TRUE;
    }

    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    // The reply may come from any thread and at most once; it is answered on the main thread.
    auto answered = std::make_shared<std::once_flag>();
    CommandReply on_answer = [self, reply, context, answered](CommandAnswer answer) {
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
    return TRUE;
}

void GtkApp::answer_command(WebKitScriptMessageReply* reply, JSCContext* context, const CommandAnswer& answer) {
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
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

WebKitWebView* GtkApp::on_automation_view(WebKitAutomationSession*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    self->show_window(self->config_.window.label);
    return self->view_;
}

gboolean GtkApp::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    if (self->hooks_.close_requested && self->hooks_.close_requested(*self, self->config_.window.label)) {
        return TRUE;
    }
    return FALSE;
}

void GtkApp::create_window() {
    const std::filesystem::path data = config_.data_dir;
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (data / "webview").c_str(), "base-cache-directory", (data / "webview-cache").c_str(),
        nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    if (config_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* bridge =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    g_signal_connect(content, "script-message-with-reply-received::nimbrel", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);

    WebKitSettings* settings = webkit_settings_new();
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
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

    const auto& w = config_.window;
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, w.title.c_str());
    gtk_window_set_default_size(window_, w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (config_.default_icon) set_icon(w.label, *config_.default_icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    webkit_web_view_load_uri(view_, (std::string(kOrigin) + w.start_page).c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
}

void GtkApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    if (event != WEBKIT_LOAD_FINISHED || (self->painted_ && self->config_.paint_report.empty())) return;
    webkit_web_view_call_async_javascript_function(view, kPaintTimeScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_paint_time, self_ptr);
}

void GtkApp::on_paint_time(GObject* view, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value && jsc_value_is_array(value) && !self->config_.paint_report.empty()) {
        // One line: the paint, the navigation's start and DOMContentLoaded,
        // then the program's own moments (run started, window made, setup done).
        double page[3] = {0, 0, 0};
        for (guint i = 0; i < 3; ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(value, i);
            page[i] = jsc_value_to_double(item);
            g_object_unref(item);
        }
        if (FILE* out = std::fopen(self->config_.paint_report.c_str(), "w")) {
            std::fprintf(out, "%.3f %.3f %.3f %.3f %.3f %.3f\n", page[0], page[1], page[2], self->run_ms_,
                         self->window_ms_, self->setup_ms_);
            std::fclose(out);
        }
    }
    if (value) g_object_unref(value);
    // A failed script still means the page is up and running scripts.
    self->first_paint_done();
}

gboolean GtkApp::on_paint_wait_over(gpointer self_ptr) {
    static_cast<GtkApp*>(self_ptr)->first_paint_done();
    return G_SOURCE_REMOVE;
}

void GtkApp::first_paint_done() {
    if (painted_) return;
    painted_ = true;
    auto waiting = std::move(after_paint_);
    for (auto& fn : waiting) fn();
}

void GtkApp::after_first_paint(std::function<void()> fn) {
    if (painted_) {
        fn();
        return;
    }
    if (after_paint_.empty()) g_timeout_add_seconds(kFirstPaintWaitSeconds, on_paint_wait_over, this);
    after_paint_.push_back(std::move(fn));
}

void GtkApp::set_icon(const std::string& label, const Image& icon) {
    GtkWindow* w = window(label);
    if (!w || icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
        return;
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(w, pixbuf);
    g_object_unref(pixbuf);
}

// The lamp images live as PNG files in a folder of the user's runtime
// directory: the indicator protocol names icons, it does not carry pixels.
std::string GtkApp::lamp_file(const Image& icon, const std::string& key) {
    const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "nimbrel" / "tray";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string name = "nimbrel-" + key;
    const auto file = dir / (name + ".png");
    const auto tmp = dir / (name + "." + std::to_string(getpid()) + ".tmp");
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
        return {};
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    const bool saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (saved) std::filesystem::rename(tmp, file, ec);
    if (!saved || ec) {
        std::filesystem::remove(tmp, ec);
        return {};
    }
    return name;
}

void GtkApp::on_tray_item(GtkMenuItem* item, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    const char* tray_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nimbrel-tray"));
    const char* entry = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nimbrel-entry"));
    auto it = self->trays_.find(tray_id ? tray_id : "");
    if (it != self->trays_.end() && it->second.on_menu && entry) it->second.on_menu(entry);
}

Status GtkApp::add_tray(TraySpec spec) {
    if (trays_.count(spec.id)) return fail("ya existe la bandeja «" + spec.id + "»");
    const std::string icon_name = lamp_file(spec.picture.icon, spec.picture.icon_key);
    if (icon_name.empty()) return fail("no se pudo preparar el icono de la bandeja");
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* activate_item = nullptr;
    for (const auto& [entry_id, label] : spec.menu) {
        GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
        g_object_set_data_full(G_OBJECT(item), "nimbrel-tray", g_strdup(spec.id.c_str()), g_free);
        g_object_set_data_full(G_OBJECT(item), "nimbrel-entry", g_strdup(entry_id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        if (entry_id == spec.activate_entry) activate_item = item;
    }
    gtk_widget_show_all(menu);
    const std::string dir = (std::filesystem::path(g_get_user_runtime_dir()) / "nimbrel" / "tray").string();
    AppIndicator* indicator =
        app_indicator_new_with_path(config_.identifier.c_str(), icon_name.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!indicator) return fail("no se pudo crear el icono de la bandeja");
    app_indicator_set_title(indicator, spec.picture.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    if (activate_item) app_indicator_set_secondary_activate_target(indicator, activate_item);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    trays_[spec.id] = Tray{indicator, std::move(spec.on_menu)};
    return {};
}

bool GtkApp::set_tray(const std::string& id, const TrayPicture& picture) {
    auto it = trays_.find(id);
    if (it == trays_.end()) return false;
    const std::string name = lamp_file(picture.icon, picture.icon_key);
    if (!name.empty()) app_indicator_set_icon_full(it->second.indicator, name.c_str(), picture.tooltip.c_str());
    app_indicator_set_title(it->second.indicator, picture.tooltip.c_str());
    return true;
}

void GtkApp::restart() {
    std::fflush(stdout);
    std::fflush(stderr);
    // Give up the single-instance name first, or the new start could find it
    // still taken and hand over to this dying process.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", config_.identifier.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    std::string program = config_.restart_program;
    char* argv[] = {program.data(), nullptr};
    execv(program.c_str(), argv);
    std::fprintf(stderr, "No se pudo reiniciar Nimbrel (%s): %s\n", program.c_str(), std::strerror(errno));
    exit(0);
}

void GtkApp::on_activate(GtkApplication*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    if (self->started_) {
        if (self->hooks_.second_instance) self->hooks_.second_instance(*self);
        return;
    }
    self->started_ = true;
    self->create_window();
    self->window_ms_ = wall_ms();
    if (self->hooks_.setup) {
        Status status = self->hooks_.setup(*self);
        if (!status.ok()) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         status.error().c_str());
            self->exit(101);
        }
    }
    self->setup_ms_ = wall_ms();
}

int GtkApp::run() {
    run_ms_ = wall_ms();
    g_set_prgname("nimbrel");  // X class "Nimbrel", whatever the executable is called
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error al arrancar Nimbrel: no se puede abrir la pantalla\n");
        return 101;
    }
    app_ = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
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
    list_assets(config_.assets_prefix);
    host_ = make_gtk_host(*this);
    g_application_hold(G_APPLICATION(app_));  // the program lives on in the tray with no window shown
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    g_application_run(G_APPLICATION(app_), 0, nullptr);
    return exit_code_;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
    auto& q = main_queue();
    bool schedule = false;
    {
        std::lock_guard<std::mutex> g(q.lock);
        q.items.push_back(std::move(fn));
        schedule = !q.scheduled;
        q.scheduled = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_main_queue, nullptr, nullptr);
}

int run_app(AppConfig config, Hooks hooks) {
    // Lives until the process ends: the runtime's threads may still post to it.
    auto* app = new GtkApp(std::move(config), std::move(hooks));
    return app->run();
}

std::string content_type_for(const std::string& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
        {".css", "text/css"},         {".svg", "image/svg+xml"},   {".png", "image/png"},
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
        {".webp", "image/webp"},      {".ico", "image/x-icon"},    {".json", "application/json"},
        {".woff2", "font/woff2"},     {".woff", "font/woff"},      {".txt", "text/plain"},
    };
    const auto ext = to_lower(std::filesystem::path(path).extension().string());
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<Image> decode_png(const std::string& bytes) {
    if (bytes.size() < 8 || bytes.compare(0, 4, "\x89PNG") != 0) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                                 nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<Image> out;
    if (pixbuf) {
        GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                           : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        Image image;
        image.width = gdk_pixbuf_get_width(rgba);
        image.height = gdk_pixbuf_get_height(rgba);
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* px = gdk_pixbuf_read_pixels(rgba);
        image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
        for (int y = 0; y < image.height; ++y) {
            image.rgba.insert(image.rgba.end(), px + y * stride, px + y * stride + image.width * 4);
        }
        g_object_unref(rgba);
        out = std::move(image);
    }
    g_object_unref(loader);
    return out;
}

}  // namespace nimbrel::shell
