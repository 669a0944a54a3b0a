/* The floor the desktop bench measures the program against: the least a
 * GTK 3 + WebKitGTK 4.1 program does to show a page. One window, one web view
 * with the library's defaults, a custom scheme serving one small page from
 * memory.
 *
 * With NIMBREL_PAINT_REPORT set, the moment of the page's first contentful
 * paint (milliseconds since the epoch) is written to that file, followed by
 * the navigation's start, the end of DOMContentLoaded, the start of main and
 * the moment the page load was asked for (twice: the program's "window made"
 * and "setup done"), the same way the test build of the program does it.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!DOCTYPE html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>Referencia</title></head>"
    "<body><h1>Hola</h1><p>Una página casi vacía.</p></body></html>";

/* Resolves with the paint, the navigation's start and DOMContentLoaded's end. */
static const char paint_script[] =
    "const at = await new Promise((resolve) => {"
    "  const seen = performance.getEntriesByName('first-contentful-paint');"
    "  if (seen.length) return resolve(seen[0].startTime);"
    "  new PerformanceObserver((list, observer) => {"
    "    for (const e of list.getEntries()) {"
    "      if (e.name === 'first-contentful-paint') { observer.disconnect(); resolve(e.startTime); }"
    "    }"
    "  }).observe({type: 'paint', buffered: true});"
    "});"
    "const nav = performance.getEntriesByType('navigation')[0];"
    "const origin = performance.timeOrigin;"
    "return [origin + at, origin, origin + (nav ? nav.domContentLoadedEventEnd : 0)];";

static double main_ms, load_ms;

static double wall_ms(void) { return (double)g_get_real_time() / 1000.0; }

static void on_request(WebKitURISchemeRequest *request, gpointer data) {
    (void)data;
    GInputStream *stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, NULL);
    webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
    g_object_unref(stream);
}

static void on_paint(GObject *view, GAsyncResult *result, gpointer data) {
    const char *file = data;
    JSCValue *value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, NULL);
    if (!value) return;
    double page[3] = {0, 0, 0};
    for (guint i = 0; i < 3 && jsc_value_is_array(value); ++i) {
        JSCValue *item = jsc_value_object_get_property_at_index(value, i);
        page[i] = jsc_value_to_double(item);
        g_object_unref(item);
    }
    FILE *out = fopen(file, "w");
    if (out) {
        fprintf(out, "%.3f %.3f %.3f %.3f %.3f %.3f\n", page[0], page[1], page[2], main_ms, load_ms, load_ms);
        fclose(out);
    }
    g_object_unref(value);
}

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_call_async_javascript_function(view, paint_script, -1, NULL, NULL, NULL, NULL, on_paint, data);
}

int main(int argc, char **argv) {
    main_ms = wall_ms();
    gtk_init(&argc, &argv);
    WebKitWebContext *context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bench", on_request, NULL, NULL);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 940, 680);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget *view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    const char *report = getenv("NIMBREL_PAINT_REPORT");
    if (report && *report) g_signal_connect(view, "load-changed", G_CALLBACK(on_load), (gpointer)report);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
    gtk_widget_show_all(window);
    load_ms = wall_ms();
    gtk_main();
    return 0;
}
