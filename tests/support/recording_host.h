#pragma once
// A desktop seam for tests: it records every event, tray update and
// notification in order, answers the folder chooser from a script, and counts
// quit and restart requests. Closures given to run_on_main run in order on the
// host's own "main" thread, as the desktop runs them on its event loop.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/ui_host.h"
#include "util/json.h"

namespace nimbrel::test {

class RecordingHost : public UiHost {
public:
    struct Event {
        std::string name;
        Json payload;
    };
    struct Notification {
        std::string title;
        std::string body;
        bool operator==(const Notification&) const = default;
    };
    struct TrayUpdate {
        std::vector<int> lights;
        std::size_t project_count = 0;
    };

    RecordingHost();
    ~RecordingHost() override;

    void emit(const std::string& event, const Json& payload) override;
    void update_tray(const std::vector<int>& lights, std::size_t project_count) override;
    void show_notification(const std::string& title, const std::string& body) override;
    void run_on_main(std::function<void()> fn) override;
    void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override;
    void quit() override;
    void restart() override;

    // The folder chooser's next answers, in order (none = cancelled). Without
    // a scripted answer the chooser stays open until answer_folder is called.
    void script_folder(std::optional<std::string> answer);
    // Answers a chooser that is waiting; false when none is open.
    bool answer_folder(std::optional<std::string> answer);
    // The titles the chooser was opened with.
    std::vector<std::string> folder_titles();
    // True while a chooser waits for its answer.
    bool folder_open();

    // Copies of what was recorded so far (after the main thread ran what was
    // queued before the call).
    std::vector<Event> events();
    std::vector<Event> events_named(const std::string& name);
    std::vector<Notification> notifications();
    std::vector<TrayUpdate> tray_updates();
    int quit_count();
    int restart_count();
    void clear();

    // Waits until everything queued on the main thread so far has run.
    void drain();
    // Runs what is queued, then ends the main thread; closures queued later
    // are dropped, as on a desktop whose event loop has ended. A world calls
    // this before the state its closures point at goes away.
    void stop();
    // Waits (up to `limit`) until `ready` holds; checks after each main-thread
    // closure and every few milliseconds. Answers whether it held.
    bool wait_until(const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits until at least `count` events named `name` were recorded.
    bool wait_for_events(const std::string& name, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    void main_loop();

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::size_t queued_ = 0;
    std::size_t ran_ = 0;

    std::vector<Event> events_;
    std::vector<Notification> notifications_;
    std::vector<TrayUpdate> tray_;
    int quits_ = 0;
    int restarts_ = 0;
    std::deque<std::optional<std::string>> folder_script_;
    std::vector<std::string> folder_titles_;
    std::vector<std::function<void(std::optional<std::string>)>> folder_waiting_;

    std::thread main_;
};

}  // namespace nimbrel::test
