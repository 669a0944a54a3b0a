#pragma once
// The program's tray icons, shown through the desktop's status notifier
// (Ayatana AppIndicator): each with its lamp image, tooltip and menu.
#include <functional>
#include <map>
#include <string>

#include "shell/shell.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkMenuItem GtkMenuItem;

namespace nimbrel::shell {

class TrayIcons {
public:
    // `identifier` names the icons to the desktop (the application's D-Bus name).
    explicit TrayIcons(std::string identifier) : identifier_(std::move(identifier)) {}

    // Fails with the reason the tray cannot be built, or when `spec.id` exists.
    Status add(TraySpec spec);
    // False when there is no tray `id`.
    bool set(const std::string& id, const TrayPicture& picture);
    // True while a tray icon exists and a status-notifier host is there to
    // show it; false until the desktop bus has answered.
    bool shown() const { return !trays_.empty() && host_present_; }

private:
    struct Tray {
        AppIndicator* indicator = nullptr;
        std::function<void(const std::string&)> on_menu;
    };

    static void on_item(GtkMenuItem* item, void* self);
    void watch_host();

    std::string identifier_;
    std::map<std::string, Tray> trays_;
    unsigned host_watch_ = 0;
    bool host_present_ = false;
};

}  // namespace nimbrel::shell
