#include "shell/first_paint.h"

#include <cstdio>

#include "shell/shell.h"

namespace nimbrel::shell {
namespace {

// Resolves with the moments, in milliseconds since the epoch, of the first
// contentful paint, of the navigation's start and of the end of the
// DOMContentLoaded handlers (the desktop bench breaks the start up with them).
constexpr const char* kPaintTimeScript = R"JS(const at = await new Promise((resolve) => {
  const seen = performance.getEntriesByName('first-contentful-paint');
  if (seen.length) return resolve(seen[0].startTime);
  new PerformanceObserver((list, observer) => {
    for (const e of list.getEntries()) {
      if (e.name === 'first-contentful-paint') { observer.disconnect(); resolve(e.startTime); }
    }
  }).observe({type: 'paint', buffered: true});
});
const nav = performance.getEntriesByType('navigation')[0];
const origin = performance.timeOrigin;
return [origin + at, origin, origin + (nav ? nav.domContentLoadedEventEnd : 0)];)JS";

}  // namespace

double wall_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

void FirstPaint::watch(WebKitWebView* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

void FirstPaint::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<FirstPaint*>(self_ptr);
    if (event != WEBKIT_LOAD_FINISHED || (self->painted_ && self->report_.empty())) return;
    webkit_web_view_call_async_javascript_function(view, kPaintTimeScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_paint_time, self_ptr);
}

void FirstPaint::on_paint_time(GObject* view, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<FirstPaint*>(self_ptr);
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value && jsc_value_is_array(value) && !self->report_.empty()) {
        // One line: the paint, the navigation's start and DOMContentLoaded,
        // then the program's own moments (run started, window made, setup done).
        double page[3] = {0, 0, 0};
        for (guint i = 0; i < 3; ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(value, i);
            page[i] = jsc_value_to_double(item);
            g_object_unref(item);
        }
        if (FILE* out = std::fopen(self->report_.c_str(), "w")) {
            std::fprintf(out, "%.3f %.3f %.3f %.3f %.3f %.3f\n", page[0], page[1], page[2], self->moments.run,
                         self->moments.window, self->moments.setup);
            std::fclose(out);
        }
    }
    if (value) g_object_unref(value);
    // A failed script still means the page is up and running scripts.
    self->done();
}

gboolean FirstPaint::on_wait_over(gpointer self_ptr) {
    static_cast<FirstPaint*>(self_ptr)->done();
    return G_SOURCE_REMOVE;
}

void FirstPaint::done() {
    if (painted_) return;
    painted_ = true;
    auto waiting = std::move(waiting_);
    for (auto& fn : waiting) fn();
}

void FirstPaint::after(std::function<void()> fn) {
    if (painted_) {
        fn();
        return;
    }
    if (waiting_.empty()) g_timeout_add_seconds(kFirstPaintWaitSeconds, on_wait_over, this);
    waiting_.push_back(std::move(fn));
}

}  // namespace nimbrel::shell
