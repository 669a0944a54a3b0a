#pragma once
// Our desktop web-view layer on GTK 3 and WebKitGTK 4.1: the single-instance
// application, the window that shows the embedded page at nimbrel://localhost/,
// the page's bridge (commands in, events out), the folder chooser, desktop
// notifications, the tray, exit and restart.
//
// Everything here runs on the GTK main thread unless a comment says "any
// thread"; work from other threads reaches it through `post_to_main`.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/command_reply.h"
#include "lib/ui_host.h"
#include "util/json.h"
#include "util/result.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace nimbrel::shell {

// An RGBA image with straight alpha, rows top to bottom.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// What the tray shows: the lamp image, the name of that image (equal names
// mean equal images) and the tooltip.
struct TrayPicture {
    Image icon;
    std::string icon_key;
    std::string tooltip;
};

struct WindowConfig {
    std::string label = "main";
    std::string title = "Nimbrel";
    std::string start_page = "index.html";
    int width = 940;
    int height = 680;
    int min_width = 720;
    int min_height = 520;
};

struct AppConfig {
    std::string identifier;            // D-Bus name of the single instance
    std::string product_name;
    std::string version;
    WindowConfig window;
    // Content-Security-Policy header of every HTML answer (script hashes included).
    std::string content_security_policy;
    // GResource folder whose files are the page, served as nimbrel://localhost/<path>.
    std::string assets_prefix;
    std::optional<Image> default_icon;  // the built-in window icon
    std::string data_dir;               // web storage lives below it
    std::string restart_program;        // what a restart starts
    // The tray for the light codes (0 verde .. 4 gris) of the projects that
    // have a status and the number of projects; any thread.
    std::function<TrayPicture(const std::vector<int>& light_codes, std::size_t project_count)> tray_picture;
    // Test builds: let WebKitWebDriver drive the window's web view.
    bool automation = false;
    // Test builds: a file that gets the moment of the page's first contentful
    // paint, in milliseconds since the epoch, followed by the moments of the
    // start-up that led to it (the desktop bench reads them).
    std::string paint_report;
};

// The tray the desktop seam updates.
inline constexpr const char* kMainTray = "main";

// How long App::after_first_paint waits for the page at most.
inline constexpr int kFirstPaintWaitSeconds = 10;

class App;

struct Hooks {
    // Runs once, after the window exists; an error ends the program (code 101).
    std::function<Status(App&)> setup;
    // A later start of the program handed over to this one.
    std::function<void(App&)> second_instance;
    // A close request of the window `label`; true refuses it.
    std::function<bool(App&, const std::string& label)> close_requested;
    // The desktop stopped showing our tray icons (App::tray_shown turned
    // false): its status-notifier host or watcher went away, or our item is
    // no longer registered.
    std::function<void(App&)> tray_gone;
    // A command from the page. False, without calling `reply`, for an unknown name.
    std::function<bool(const std::string& name, const std::string& args_json, CommandReply reply)> command;
};

// One tray icon; `on_menu` gets the id of the chosen menu entry.
struct TraySpec {
    std::string id;
    TrayPicture picture;
    std::vector<std::pair<std::string, std::string>> menu;  // (id, label)
    std::string activate_entry;  // the entry a secondary click on the icon chooses
    std::function<void(const std::string& entry_id)> on_menu;
};

class App {
public:
    virtual ~App() = default;

    // The window labelled `label`, or null.
    virtual GtkWindow* window(const std::string& label) = 0;
    virtual WebKitWebView* web_view(const std::string& label) = 0;
    virtual void set_title(const std::string& label, const std::string& title) = 0;
    virtual void set_icon(const std::string& label, const Image& icon) = 0;
    // Un-minimises, shows and focuses the window, each whatever the others did.
    virtual void show_window(const std::string& label) = 0;
    // Hides the window; its page lives on.
    virtual void hide_window(const std::string& label) = 0;
    // Asks the desktop to minimise the window, so it stays in the task bar.
    virtual void minimize_window(const std::string& label) = 0;
    // Shows a hidden window minimised: back in the task bar, neither in front
    // nor focused. Nothing when it is not hidden.
    virtual void unhide_window(const std::string& label) = 0;

    // Fails with the reason the tray cannot be built.
    virtual Status add_tray(TraySpec spec) = 0;
    // False when there is no tray `id`.
    virtual bool set_tray(const std::string& id, const TrayPicture& picture) = 0;
    // True while the desktop shows a tray icon of ours (our item is registered
    // with the status-notifier watcher and it has a host registered); false
    // until both answered.
    virtual bool tray_shown() = 0;

    // Runs `fn` once the page has painted its first content, so background
    // work does not compete with the start; at the latest kFirstPaintWaitSeconds after
    // this call (a page that never paints holds nothing up for good).
    virtual void after_first_paint(std::function<void()> fn) = 0;

    // The desktop seam for the core, bound to this application.
    virtual std::shared_ptr<UiHost> host() = 0;

    // Leaves the event loop; run_app then returns `code`.
    virtual void exit(int code) = 0;
    // Replaces this process by a new start of the program.
    virtual void restart() = 0;

    virtual const AppConfig& config() const = 0;
};

// Queues `fn` for the main thread; calls run in the order they were queued.
// Any thread.
void post_to_main(std::function<void()> fn);

// Starts the application and its event loop. Returns the exit code: 0 after
// handing over to a running instance, the code given to exit(), or 101 when
// start-up fails (its message already written to stderr).
int run_app(AppConfig config, Hooks hooks);

// The content type the page files are served with, by extension.
std::string content_type_for(const std::string& path);

// Decodes PNG bytes; none when they are not a PNG image.
std::optional<Image> decode_png(const std::string& bytes);

}  // namespace nimbrel::shell
