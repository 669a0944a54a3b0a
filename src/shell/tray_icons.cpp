#include "shell/tray_icons.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace

void TrayIcons::on_item(GtkMenuItem* item, void* self_ptr) {
    auto* self = static_cast<TrayIcons*>(self_ptr);
    const char* tray_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nimbrel-tray"));
    const char* entry = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "nimbrel-entry"));
    auto it = self->trays_.find(tray_id ? tray_id : "");
    if (it != self->trays_.end() && it->second.on_menu && entry) it->second.on_menu(entry);
}

// Icons are shown by whoever owns the watcher's name (a panel, a dock, a
// desktop extension); without one they are registered nowhere and unseen.
void TrayIcons::watch_host() {
    if (host_watch_) return;
    const auto appeared = [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<TrayIcons*>(self)->host_present_ = true;
    };
    const auto vanished = [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<TrayIcons*>(self)->host_present_ = false;
    };
    host_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   appeared, vanished, this, nullptr);
}

Status TrayIcons::add(TraySpec spec) {
    if (trays_.count(spec.id)) return fail("ya existe la bandeja «" + spec.id + "»");
    watch_host();
    const std::string icon_name = lamp_file(spec.picture.icon, spec.picture.icon_key);
    if (icon_name.empty()) return fail("no se pudo preparar el icono de la bandeja");
    GtkWidget* menu = gtk_menu_new();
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
    const std::string dir = lamp_folder().string();
    AppIndicator* indicator = app_indicator_new_with_path(identifier_.c_str(), icon_name.c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!indicator) return fail("no se pudo crear el icono de la bandeja");
    app_indicator_set_title(indicator, spec.picture.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    if (activate_item) app_indicator_set_secondary_activate_target(indicator, activate_item);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    trays_[spec.id] = Tray{indicator, std::move(spec.on_menu)};
    return {};
}

bool TrayIcons::set(const std::string& id, const TrayPicture& picture) {
    auto it = trays_.find(id);
    if (it == trays_.end()) return false;
    const std::string name = lamp_file(picture.icon, picture.icon_key);
    if (!name.empty()) app_indicator_set_icon_full(it->second.indicator, name.c_str(), picture.tooltip.c_str());
    app_indicator_set_title(it->second.indicator, picture.tooltip.c_str());
    return true;
}

}  // namespace nimbrel::shell
