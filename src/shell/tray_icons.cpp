#include "shell/tray_icons.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>

#include "util/test_knobs.h"

namespace nimbrel::shell {
namespace {

// The lamp images live as PNG files in a folder of the user's runtime
// directory: the indicator protocol names icons, it does not carry pixels.
std::filesystem::path lamp_folder() {
    return std::filesystem::path(g_get_user_runtime_dir()) / "nimbrel" / "tray";
}

// Writes `icon` as the lamp file named after `key`; its icon name, or empty
// when it cannot be written.
std::string lamp_file(const Image& icon, const std::string& key) {
    const std::filesystem::path dir = lamp_folder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string name = "nimbrel-" + key;
    const auto file = dir / (name + ".png");
    const auto tmp = dir / (name + "." + std::to_string(getpid()) + ".tmp");
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
        return {};
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    const bool saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (saved) std::filesystem::rename(tmp, file, ec);
    if (!saved || ec) {
        std::filesystem::remove(tmp, ec);
        return {};
    }
    return name;
}

// The desktop's status-notifier watcher: hosts (panels, docks, desktop
// extensions) register with it and show the icons registered there. Its name
// can be owned while no host is: a watcher that runs in the background with
// no panel tray, or a panel that is still starting. Only a registered host
// makes an icon seen.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// A watcher that does not answer within this is taken to show nothing, and
// to have said nothing of the items it holds.
constexpr int kWatcherAnswerMs = 5000;
// The indicator library now and then hears of the watcher before it has its
// own bus connection ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION
// (connection)' failed"); that item is then never registered. Any make, a
// remake too, can meet it, and having the session bus open beforehand does
// not prevent it. So an item still not registered, and not held by the
// watcher, is made again at these multiples of the first wait after the
// watcher appeared, each make replacing the last: a race at one make is
// recovered by the next, and a watcher that refuses our item is asked at
// most four times (by the item it met and by each remake) until it appears
// again.
constexpr std::uint64_t kFirstRemakeMs = 5000;
constexpr std::array<std::uint64_t, 3> kRemakeSteps = {1, 3, 9};

// Tests shorten the first wait; the steps keep their ratio.
std::uint64_t first_remake_ms() {
    return std::min(test_knob_number("NIMBREL_TRAY_REMAKE_MS").value_or(kFirstRemakeMs), kFirstRemakeMs);
}

// A read of the watcher's host flag in flight.
struct HostRead {
    TrayIcons* icons;
    unsigned number;
};

// The indicator library holds its proxy of the watcher only to send the
// item's registration, which it does the moment it has it: an item that
// lost the library's start-up race never gets one, so no watcher can hold it.
bool registration_sent(AppIndicator* indicator) {
    gboolean connected = FALSE;
    if (indicator) g_object_get(indicator, "connected", &connected, nullptr);
    return connected;
}

// Whether the watcher's list of items ("<bus name><object path>", or the bus
// name alone) holds one sent from `our_name`. Every tray of ours is made with
// the same identifier, and so at the same object path: our bus name is what
// tells ours apart.
bool lists_ours(GVariant* items, const char* our_name) {
    if (!our_name || !g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) return false;
    const std::size_t length = std::strlen(our_name);
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item))
        if (std::strncmp(item, our_name, length) == 0 && (item[length] == '\0' || item[length] == '/')) return true;
    return false;
}

// A question about the watcher's items in flight: before a remake
// (`confirm` null), or whether it holds the item `confirm` the library
// reported registered.
struct ItemsRead {
    TrayIcons* icons;
    unsigned watcher_changes;
    AppIndicator* confirm;
};

}  // namespace

void TrayIcons::on_item(GtkMenuItem* item, void* self_ptr) {
    auto* self = static_cast<TrayIcons*>(self_ptr);
    const char* tray_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nimbrel-tray"));
    const char* entry = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nimbrel-entry"));
    auto it = self->trays_.find(tray_id ? tray_id : "");
    if (it != self->trays_.end() && it->second.on_menu && entry) it->second.on_menu(entry);
}

void TrayIcons::watch_host() {
    if (host_watch_) return;
    const auto appeared = [](GDBusConnection* bus, const gchar*, const gchar* owner, gpointer self) {
        static_cast<TrayIcons*>(self)->watcher_appeared(bus, owner);
    };
    const auto vanished = [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<TrayIcons*>(self)->watcher_vanished();
    };
    host_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, appeared,
                                   vanished, this, nullptr);
}

bool TrayIcons::shown() const {
    if (!host_present_) return false;
    for (const auto& [id, tray] : trays_)
        if (tray.registered) return true;
    return false;
}

void TrayIcons::report_if_gone(bool was_shown) {
    if (was_shown && !shown() && on_gone_) on_gone_();
}

void TrayIcons::watcher_appeared(GDBusConnection* bus, const char* owner) {
    watcher_vanished();
    watcher_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    watcher_owner_ = owner;
    watcher_since_ = g_get_monotonic_time();
    remakes_ = 0;
    for (auto& [id, tray] : trays_) ++tray.watchers_met;
    expect_registration();
    const auto on_signal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GVariant*, gpointer self_ptr) {
        auto* self = static_cast<TrayIcons*>(self_ptr);
        if (std::strcmp(name, "StatusNotifierHostRegistered") == 0) {
            ++self->host_reads_;  // a read still in flight may predate the host
            self->set_host_present(true);
        } else if (std::strcmp(name, "StatusNotifierHostUnregistered") == 0) {
            // Another host may still be registered: the watcher knows.
            self->read_host();
        }
    };
    host_signals_ = g_dbus_connection_signal_subscribe(bus, owner, kWatcherInterface, nullptr, kWatcherPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    read_host();
}

// Also runs first when the name passes to a new owner in one step (as a
// watcher started with --replace takes it): that is a new watcher, which
// holds none of our items until it takes one, whatever the last one held.
void TrayIcons::watcher_vanished() {
    const bool was_shown = shown();
    if (registration_wait_) g_source_remove(registration_wait_);
    registration_wait_ = 0;
    if (host_signals_) g_dbus_connection_signal_unsubscribe(watcher_bus_, host_signals_);
    host_signals_ = 0;
    if (watcher_bus_) g_object_unref(watcher_bus_);
    watcher_bus_ = nullptr;
    watcher_owner_.clear();
    ++host_reads_;
    ++watcher_changes_;
    host_present_ = false;
    // A new watcher's host hears our item's status when it is taken.
    for (auto& [id, tray] : trays_) {
        tray.registered = false;
        tray.announce_again = false;
    }
    report_if_gone(was_shown);
}

// Asks the watcher whether a host is registered, without waiting: the answer
// arrives on the main thread later, and until then the last one holds.
void TrayIcons::read_host() {
    if (!watcher_bus_) return;
    const auto on_answer = [](GObject* bus, GAsyncResult* result, gpointer read_ptr) {
        const std::unique_ptr<HostRead> read(static_cast<HostRead*>(read_ptr));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        bool registered = false;
        if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        if (read->number == read->icons->host_reads_) read->icons->set_host_present(registered);
    };
    g_dbus_connection_call(watcher_bus_, watcher_owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherAnswerMs, nullptr,
                           on_answer, new HostRead{this, ++host_reads_});
}

void TrayIcons::set_host_present(bool present) {
    const bool was_shown = shown();
    host_present_ = present;
    report_if_gone(was_shown);
}

// The library reports its item registered with the watcher (true) or the
// watcher gone (false); a refused registration reports nothing.
void TrayIcons::set_registered(AppIndicator* indicator, bool registered) {
    const bool was_shown = shown();
    for (auto& [id, tray] : trays_) {
        if (tray.indicator != indicator) continue;
        if (!registered) {
            tray.registered = false;
            continue;
        }
        take_as_registered(tray);
        // The answer may be a late one from a watcher since replaced (one
        // that took the item at once and answered long after): the watcher
        // in office says whether it holds the item. Taken at once all the
        // same, as the answer most often is its own.
        if (tray.watchers_met > 1) read_items(indicator);
    }
    report_if_gone(was_shown);
}

void TrayIcons::take_as_registered(Tray& tray) {
    tray.registered = true;
    if (!tray.announce_again) return;
    tray.announce_again = false;
    // The library announces a status only when it changes; passing through
    // "Passive" leaves "Active" as the host's last word.
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void TrayIcons::expect_registration() {
    if (registration_wait_) g_source_remove(registration_wait_);
    registration_wait_ = 0;
    if (remakes_ >= kRemakeSteps.size()) return;
    const auto on_wait = [](gpointer self) -> gboolean {
        auto* icons = static_cast<TrayIcons*>(self);
        icons->registration_wait_ = 0;
        icons->ask_watcher_then_remake();
        return G_SOURCE_REMOVE;
    };
    // Counted from the watcher's appearance, rounded up: never early.
    const auto after_us = static_cast<std::int64_t>(first_remake_ms() * kRemakeSteps[remakes_] * 1000);
    const std::int64_t left_us = watcher_since_ + after_us - g_get_monotonic_time();
    registration_wait_ = g_timeout_add(left_us > 0 ? static_cast<guint>((left_us + 999) / 1000) : 0, on_wait, this);
}

// Before an item is made again the watcher says whether it holds ours
// already: it may take an item at once and answer long after (a panel busy
// at login), or our main loop may be held past a wait. Throwing away an item
// it holds would leave its host with the "Passive" the library's dispose
// announces, and the next item, registered at the same object path, is
// taken as the one held without a word. Nothing more is asked once every
// item is registered.
void TrayIcons::ask_watcher_then_remake() {
    bool waiting = false;
    for (auto& [id, tray] : trays_) {
        tray.request_out = !tray.registered && registration_sent(tray.indicator);
        waiting = waiting || !tray.registered;
    }
    if (waiting) read_items(nullptr);
}

// Asks the watcher for the items it holds, without waiting.
void TrayIcons::read_items(AppIndicator* confirm) {
    if (!watcher_bus_) return;
    const auto on_answer = [](GObject* bus, GAsyncResult* result, gpointer read_ptr) {
        const std::unique_ptr<ItemsRead> read(static_cast<ItemsRead*>(read_ptr));
        auto* connection = G_DBUS_CONNECTION(bus);
        GVariant* reply = g_dbus_connection_call_finish(connection, result, nullptr);
        bool held = false;
        if (reply) {
            GVariant* items = nullptr;
            g_variant_get(reply, "(v)", &items);
            // The library registers its items over this same session bus connection.
            held = lists_ours(items, g_dbus_connection_get_unique_name(connection));
            g_variant_unref(items);
            g_variant_unref(reply);
        }
        TrayIcons* icons = read->icons;
        if (read->watcher_changes != icons->watcher_changes_) return;
        if (read->confirm) {
            icons->confirm_held(read->confirm, reply != nullptr, held);
        } else {
            icons->remake_unless_held(reply != nullptr, held);
        }
    };
    g_dbus_connection_call(watcher_bus_, watcher_owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kWatcherInterface, "RegisteredStatusNotifierItems"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherAnswerMs, nullptr,
                           on_answer, new ItemsRead{this, watcher_changes_, confirm});
}

// A watcher that does not answer is given the benefit of the doubt: the
// library's report stands.
void TrayIcons::confirm_held(AppIndicator* indicator, bool answered, bool held) {
    if (!answered || held) return;
    const bool was_shown = shown();
    for (auto& [id, tray] : trays_)
        if (tray.indicator == indicator) tray.registered = false;
    report_if_gone(was_shown);
}

// `answered`: the watcher said which items it holds; `held`: they include ours.
void TrayIcons::remake_unless_held(bool answered, bool held) {
    // An item whose registration went out after the question (the library
    // got its proxy meanwhile) may be taken after the answer: the watcher is
    // asked again rather than the item thrown away.
    for (auto& [id, tray] : trays_) {
        if (!tray.registered && !tray.request_out && registration_sent(tray.indicator)) {
            ask_watcher_then_remake();
            return;
        }
    }
    for (auto& [id, tray] : trays_) {
        if (tray.registered) continue;
        // Only an item whose registration went out before the question can be
        // the one listed (the messages travel in order); one the watcher did
        // not speak of is kept while it may be held, and asked about again
        // at the next step.
        if (tray.request_out && (held || !answered)) {
            if (held) take_as_registered(tray);
            continue;
        }
        make_again(tray);
    }
    ++remakes_;
    expect_registration();
}

void TrayIcons::make_again(Tray& tray) {
    // An item whose registration went out may be held by a watcher that
    // lists it only later, and its dispose then reaches the host.
    if (registration_sent(tray.indicator)) tray.announce_again = true;
    drop_indicator(tray);
    // Failing, the tray has no indicator and stays unregistered.
    static_cast<void>(make_indicator(tray));
}

Status TrayIcons::make_indicator(Tray& tray) {
    const std::string dir = lamp_folder().string();
    AppIndicator* indicator = app_indicator_new_with_path(identifier_.c_str(), tray.icon_name.c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!indicator) return fail("no se pudo crear el icono de la bandeja");
    const auto on_connection = [](AppIndicator* from, gboolean connected, gpointer self) {
        static_cast<TrayIcons*>(self)->set_registered(from, connected);
    };
    tray.connection_handler = g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                                               G_CALLBACK(+on_connection), this);
    app_indicator_set_title(indicator, tray.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(tray.menu));
    if (tray.activate_item) app_indicator_set_secondary_activate_target(indicator, tray.activate_item);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray.indicator = indicator;
    tray.watchers_met = watcher_bus_ ? 1 : 0;
    return {};
}

void TrayIcons::drop_indicator(Tray& tray) {
    if (!tray.indicator) return;
    g_signal_handler_disconnect(tray.indicator, tray.connection_handler);
    // Disposed outright: a library call that never came back may still hold
    // a reference, and the item's object path must be free for the next one.
    // Our reference is kept on purpose: the library's dispose cannot run
    // twice (it would release its menu server again), and a last unref would
    // run it once more.
    g_object_run_dispose(G_OBJECT(tray.indicator));
    tray.indicator = nullptr;
    tray.registered = false;
}

Status TrayIcons::add(TraySpec spec) {
    if (trays_.count(spec.id)) return fail("ya existe la bandeja «" + spec.id + "»");
    watch_host();
    const std::string icon_name = lamp_file(spec.picture.icon, spec.picture.icon_key);
    if (icon_name.empty()) return fail("no se pudo preparar el icono de la bandeja");
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    GtkWidget* activate_item = nullptr;
    for (const auto& [entry_id, label] : spec.menu) {
        GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
        g_object_set_data_full(G_OBJECT(item), "nimbrel-tray", g_strdup(spec.id.c_str()), g_free);
        g_object_set_data_full(G_OBJECT(item), "nimbrel-entry", g_strdup(entry_id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        if (entry_id == spec.activate_entry) activate_item = item;
    }
    gtk_widget_show_all(menu);
    Tray tray{nullptr, menu, activate_item, icon_name, spec.picture.tooltip, false, 0, std::move(spec.on_menu)};
    if (Status made = make_indicator(tray); !made) {
        g_object_unref(menu);
        return made;
    }
    trays_[spec.id] = std::move(tray);
    return {};
}

bool TrayIcons::set(const std::string& id, const TrayPicture& picture) {
    auto it = trays_.find(id);
    if (it == trays_.end()) return false;
    Tray& tray = it->second;
    const std::string name = lamp_file(picture.icon, picture.icon_key);
    if (!name.empty()) tray.icon_name = name;
    tray.tooltip = picture.tooltip;
    if (!tray.indicator) return true;
    if (!name.empty()) app_indicator_set_icon_full(tray.indicator, name.c_str(), picture.tooltip.c_str());
    app_indicator_set_title(tray.indicator, picture.tooltip.c_str());
    return true;
}

}  // namespace nimbrel::shell
