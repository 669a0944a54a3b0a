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

private:
    struct Tray {
        AppIndicator* indicator = nullptr;
        std::function<void(const std::string&)> on_menu;
    };

    static void on_item(GtkMenuItem* item, void* self);

    std::string identifier_;
    std::map<std::string, Tray> trays_;
};

}  // namespace nimbrel::shell
