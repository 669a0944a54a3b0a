#pragma once
// Waiting for the page's first contentful paint, so background work does not
// compete with the start, and the test builds' report of when it came.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace nimbrel::shell {

// Now, in milliseconds since the epoch.
double wall_ms();

class FirstPaint {
public:
    // Moments of the start, in milliseconds since the epoch, that the report
    // gives after the page's own.
    struct Moments {
        double run = 0;     // the event loop was about to start
        double window = 0;  // the window was made
        double setup = 0;   // the setup hook returned
    };

    // `report` is the file that gets the moments; empty for none.
    explicit FirstPaint(std::string report) : report_(std::move(report)) {}

    // Follows the loads of `view`: each finished load asks the page when it
    // painted (only the first unless a report is wanted).
    void watch(WebKitWebView* view);
    // Runs `fn` after the first paint; at the latest kFirstPaintWaitSeconds
    // after the first call that had to wait.
    void after(std::function<void()> fn);

    Moments moments;

private:
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_paint_time(GObject* view, GAsyncResult* result, gpointer self);
    static gboolean on_wait_over(gpointer self);
    void done();

    std::string report_;
    bool painted_ = false;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace nimbrel::shell
