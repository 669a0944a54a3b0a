#pragma once
// How the core reaches the desktop: events to the page, the tray, desktop
// notifications and the main thread. The desktop shell implements it; the
// command-line interface sets none, and then nothing is shown.
#include <cstddef>
#include <functional>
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
};

}  // namespace nimbrel
