#pragma once
// How the core reaches the desktop: events to the page, the tray, desktop
// notifications and the main thread. The desktop shell implements it; the
// command-line interface sets none, and then nothing is shown.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace nimbrel {

class UiHost {
public:
    virtual ~UiHost() = default;

    // Sends a named event with its payload to every window. Call on the main
    // thread. A failure to send is the host's own business.
    virtual void emit(const std::string& event, const Json& payload) = 0;

    // Redraws the tray from the light codes (0 verde .. 4 gris) of the projects
    // that have a status, in list order, and the number of projects. Main thread.
    virtual void update_tray(const std::vector<int>& lights, std::size_t project_count) = 0;

    // Shows one desktop notification; failures are ignored. Any thread.
    virtual void show_notification(const std::string& title, const std::string& body) = 0;

    // Queues `fn` to run on the main thread, in the order of the calls. Any thread.
    virtual void run_on_main(std::function<void()> fn) = 0;

    // Shows the native folder chooser titled `title` (no filters, one folder),
    // starting in the folder chosen last in this run or else the home folder,
    // without blocking the caller. `done` gets the chosen folder as a local
    // path (invalid UTF-8 replaced), or nothing when the user cancelled or the
    // choice is not a local path. Any thread; `done` may run on any thread.
    // Without a desktop nothing can be chosen.
    virtual void pick_folder(const std::string& title,
                             std::function<void(std::optional<std::string>)> done) {
        done(std::nullopt);
    }

    // Ends the program. The caller has already waited for running git work.
    // Any thread.
    virtual void quit() {}

    // Starts the program anew in place of this process (after an update was
    // installed). The caller has already waited for running git work. Any thread.
    virtual void restart() {}
};

}  // namespace nimbrel
