#pragma once
// The desktop seam (UiHost) on GTK: events to the page, the tray, desktop
// notifications, the folder chooser, exit and restart.
#include <memory>

#include "lib/ui_host.h"

namespace nimbrel::shell {

class App;

std::shared_ptr<UiHost> make_gtk_host(App& app);

// The notification body as the notification server is to get it: escaped
// when the server reads markup.
std::string notification_body(const std::string& body, bool server_reads_markup);

}  // namespace nimbrel::shell
