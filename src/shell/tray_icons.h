#pragma once
// The program's tray icons, shown through the desktop's status notifier
// (Ayatana AppIndicator): each with its lamp image, tooltip and menu.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "shell/shell.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkMenuItem GtkMenuItem;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkWidget GtkWidget;

namespace nimbrel::shell {

class TrayIcons {
public:
    // `identifier` names the icons to the desktop (the application's D-Bus
    // name); `on_gone` runs on the main thread whenever the icons stop being
    // shown (shown() turns false).
    TrayIcons(std::string identifier, std::function<void()> on_gone)
        : identifier_(std::move(identifier)), on_gone_(std::move(on_gone)) {}

    // Fails with the reason the tray cannot be built, or when `spec.id` exists.
    Status add(TraySpec spec);
    // False when there is no tray `id`.
    bool set(const std::string& id, const TrayPicture& picture);
    // True while one of our icons is registered with the status-notifier
    // watcher and the watcher says a host is registered to show it; false
    // until both have answered.
    bool shown() const;

private:
    struct Tray {
        AppIndicator* indicator = nullptr;
        // Held by us, so the menu outlives an indicator that is made again.
        GtkWidget* menu = nullptr;
        GtkWidget* activate_item = nullptr;
        std::string icon_name;
        std::string tooltip;
        // The indicator's item is registered with the watcher.
        bool registered = false;
        unsigned long connection_handler = 0;
        std::function<void(const std::string&)> on_menu;
        // An item of ours that may have been held by the watcher was thrown
        // away: the host may last have heard it turn "Passive", so the next
        // item it registers says its status again.
        bool announce_again = false;
        // The item had sent its registration when the watcher was last asked
        // which items it holds.
        bool request_out = false;
        // How many watchers the item has seen appear: from the second on, an
        // answer the library reports may come from one no longer in office.
        unsigned watchers_met = 0;
    };

    static void on_item(GtkMenuItem* item, void* self);
    Status make_indicator(Tray& tray);
    void drop_indicator(Tray& tray);
    void set_registered(AppIndicator* indicator, bool registered);
    void expect_registration();
    void ask_watcher_then_remake();
    void read_items(AppIndicator* confirm);
    void remake_unless_held(bool answered, bool held);
    void confirm_held(AppIndicator* indicator, bool answered, bool held);
    void take_as_registered(Tray& tray);
    void make_again(Tray& tray);
    void watch_host();
    void watcher_appeared(GDBusConnection* bus, const char* owner);
    void watcher_vanished();
    void read_host();
    void set_host_present(bool present);
    // Runs `on_gone_` when the icons were shown before a change and no longer are.
    void report_if_gone(bool was_shown);

    std::string identifier_;
    std::function<void()> on_gone_;
    std::map<std::string, Tray> trays_;
    unsigned host_watch_ = 0;
    // The watcher's connection and unique name while it has an owner.
    GDBusConnection* watcher_bus_ = nullptr;
    std::string watcher_owner_;
    unsigned host_signals_ = 0;
    // Counts the host reads (and the signals): only the answer to the latest
    // read still counts.
    unsigned host_reads_ = 0;
    // Counts the watcher's comings and goings: an answer about its items
    // counts only while the watcher that gave it stays.
    unsigned watcher_changes_ = 0;
    bool host_present_ = false;
    // While the watcher stays: when it appeared (monotonic microseconds),
    // the remakes done since, and the timer of the next one.
    std::int64_t watcher_since_ = 0;
    unsigned remakes_ = 0;
    unsigned registration_wait_ = 0;
};

}  // namespace nimbrel::shell
