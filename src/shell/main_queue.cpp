// The queue that carries work from any thread onto the GTK main thread.
#include <glib.h>

#include <deque>
#include <mutex>

#include "shell/shell.h"

namespace nimbrel::shell {
namespace {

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

}  // namespace nimbrel::shell
