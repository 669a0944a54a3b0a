/*
 * Implements the recording desktop host. One mutex guards every list and counter, and one
 * condition variable, changed_, is notified on each change so that drain, wait_until and the main
 * loop wake. Closures from run_on_main go into a queue that a dedicated thread runs in order.
 * queued_ and ran_ count those closures, so readers can wait until everything queued before their
 * call has run. The getters of events, notifications and tray updates drain first, so the effects
 * of queued closures are visible.
 */
#include "support/recording_host.h"

namespace nimbrel::test {

// The thread starts during construction; main_ is the last member declared, so the mutex, queue
// and counters it uses already exist.
RecordingHost::RecordingHost() : main_([this] { main_loop(); }) {}

RecordingHost::~RecordingHost() { stop(); }

void RecordingHost::stop() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (main_.joinable()) main_.join();
}

void RecordingHost::main_loop() {
    std::unique_lock lock(lock_);
    while (true) {
        // Once stopping_ is set, the loop keeps running queued closures and returns only when the
        // queue is empty.
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        // The lock is released while the closure runs so that it can call emit or other locked
        // methods without deadlock.
        lock.unlock();
        fn();
        lock.lock();
        // ran_ is counted after the closure finishes, so drain waits for its effects and not only
        // for its removal from the queue.
        ++ran_;
        changed_.notify_all();
    }
}

void RecordingHost::emit(const std::string& event, const Json& payload) {
    std::lock_guard lock(lock_);
    events_.push_back({event, payload});
    changed_.notify_all();
}

void RecordingHost::update_tray(const std::vector<int>& lights, std::size_t project_count) {
    std::lock_guard lock(lock_);
    tray_.push_back({lights, project_count});
    changed_.notify_all();
}

void RecordingHost::show_notification(const std::string& title, const std::string& body) {
    std::lock_guard lock(lock_);
    notifications_.push_back({title, body});
    changed_.notify_all();
}

void RecordingHost::run_on_main(std::function<void()> fn) {
    std::lock_guard lock(lock_);
    // After stop, closures are dropped and neither queued nor counted, so drain never waits for
    // them.
    if (stopping_) return;
    queue_.push_back(std::move(fn));
    ++queued_;
    changed_.notify_all();
}

void RecordingHost::pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) {
    std::optional<std::string> answer;
    {
        std::lock_guard lock(lock_);
        folder_titles_.push_back(title);
        // With no scripted answer the callback is parked until answer_folder; the title is
        // recorded either way.
        if (folder_script_.empty()) {
            folder_waiting_.push_back(std::move(done));
            changed_.notify_all();
            return;
        }
        answer = std::move(folder_script_.front());
        folder_script_.pop_front();
        changed_.notify_all();
    }
    // The callback runs outside the lock so it may call back into the host.
    done(std::move(answer));
}

void RecordingHost::quit() {
    std::lock_guard lock(lock_);
    ++quits_;
    changed_.notify_all();
}

void RecordingHost::restart() {
    std::lock_guard lock(lock_);
    ++restarts_;
    changed_.notify_all();
}

void RecordingHost::script_folder(std::optional<std::string> answer) {
    std::lock_guard lock(lock_);
    folder_script_.push_back(std::move(answer));
}

bool RecordingHost::answer_folder(std::optional<std::string> answer) {
    std::function<void(std::optional<std::string>)> done;
    {
        std::lock_guard lock(lock_);
        if (folder_waiting_.empty()) return false;
        done = std::move(folder_waiting_.front());
        // Waiting choosers are answered oldest first.
        folder_waiting_.erase(folder_waiting_.begin());
    }
    done(std::move(answer));
    return true;
}

std::vector<std::string> RecordingHost::folder_titles() {
    std::lock_guard lock(lock_);
    return folder_titles_;
}

bool RecordingHost::folder_open() {
    std::lock_guard lock(lock_);
    return !folder_waiting_.empty();
}

std::vector<RecordingHost::Event> RecordingHost::events() {
    drain();
    std::lock_guard lock(lock_);
    return events_;
}

std::vector<RecordingHost::Event> RecordingHost::events_named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : events()) {
        if (e.name == name) out.push_back(std::move(e));
    }
    return out;
}

std::vector<RecordingHost::Notification> RecordingHost::notifications() {
    drain();
    std::lock_guard lock(lock_);
    return notifications_;
}

std::vector<RecordingHost::TrayUpdate> RecordingHost::tray_updates() {
    drain();
    std::lock_guard lock(lock_);
    return tray_;
}

int RecordingHost::quit_count() {
    std::lock_guard lock(lock_);
    return quits_;
}

int RecordingHost::restart_count() {
    std::lock_guard lock(lock_);
    return restarts_;
}

void RecordingHost::clear() {
    drain();
    std::lock_guard lock(lock_);
    events_.clear();
    notifications_.clear();
    tray_.clear();
}

void RecordingHost::drain() {
    std::unique_lock lock(lock_);
    // Only closures queued before this call are awaited; ones queued in the meantime may still be
    // pending on return.
    const std::size_t target = queued_;
    changed_.wait(lock, [&] { return ran_ >= target; });
}

bool RecordingHost::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // ready runs without the lock held, because predicates such as events_named drain and lock
        // on their own.
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(lock_);
        // The 10 ms bound makes the loop recheck ready and the deadline even when nothing
        // notifies.
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

bool RecordingHost::wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds limit) {
    return wait_until([&] { return events_named(name).size() >= count; }, limit);
}

}  // namespace nimbrel::test
