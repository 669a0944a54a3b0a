/*
 * Builds the shell's application configuration only from data compiled into the program as
 * GResources: the embedded JSON configuration, the window icon and the page files. The configured
 * content security policy gets a script-src list holding a SHA-256 hash source for each script
 * found by walking the page folder recursively. Test knobs switch on automation and a paint
 * report, and the tray picture is rebuilt on demand through a stored closure.
 */
#include "app/context.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "git/history.h"
#include "util/json.h"
#include "util/own_image.h"
#include "util/text.h"
#include "util/test_knobs.h"

namespace nimbrel {
namespace {

constexpr const char* kConfigResource = "/com/holvane/nimbrel/app/nimbrel.conf.json";
constexpr const char* kIconResource = "/com/holvane/nimbrel/app/icon.png";

// Returns an empty string when the resource is absent; the copy takes exactly `size` bytes, so
// embedded NUL bytes survive, before the reference is dropped.
std::string resource_text(const char* path) {
    GBytes* bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}

// Every script file among the page files, as paths below the page folder.
void collect_scripts(const std::string& folder, std::vector<std::string>& out) {
    // Resource folder paths end in "/", so each child name is appended directly and subfolders
    // (names ending in "/") are walked recursively.
    char** names = g_resources_enumerate_children(folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!names) return;
    for (char** n = names; *n; ++n) {
        const std::string child = folder + *n;
        if (ends_with(child, "/")) collect_scripts(child, out);
        else if (shell::content_type_for(child) == "text/javascript") out.push_back(child);
    }
    g_strfreev(names);
}

// Yields a quoted source such as 'sha256-' followed by the base64 of the 32-byte digest (44
// characters), the form a script-src list takes.
std::string hash_source(const std::string& bytes) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    std::string out = std::string("'sha256-") + b64 + "'";
    g_free(b64);
    return out;
}

std::string running_program() {
    const auto self = own_program_file();
    // Empty when the program's own file cannot be found.
    return self ? self->string() : std::string();
}

}  // namespace

shell::TrayPicture tray_picture(const TrayView& view) {
    // The icon bytes are copied into a square image of kTrayIconSize on each side.
    shell::Image icon{kTrayIconSize, kTrayIconSize, std::vector<std::uint8_t>(view.icon.begin(), view.icon.end())};
    return shell::TrayPicture{std::move(icon), view.icon_key, view.tooltip};
}

std::string content_security_policy(const std::string& configured) {
    std::vector<std::string> scripts;
    collect_scripts(kPageResources, scripts);
    std::string policy = configured + "; script-src 'self'";
    // One hash source per script, in the order the resources were enumerated.
    for (const auto& path : scripts) policy += " " + hash_source(resource_text(path.c_str()));
    return policy;
}

shell::AppConfig build_context() {
    const auto config = json_parse(resource_text(kConfigResource));
    // The field reads below use at() and get<>() with no fallbacks, so every listed key must be
    // present in the embedded file.
    if (!config || !config->is_object()) throw std::runtime_error("la configuración integrada no se puede leer");
    const Json& c = *config;
    const Json& w = c.at("window");
    shell::AppConfig out;
    out.identifier = c.at("identifier").get<std::string>();
    out.product_name = c.at("productName").get<std::string>();
    out.version = c.at("version").get<std::string>();
    out.window.label = w.at("label").get<std::string>();
    out.window.title = w.at("title").get<std::string>();
    out.window.start_page = w.at("startPage").get<std::string>();
    out.window.width = w.at("width").get<int>();
    out.window.height = w.at("height").get<int>();
    out.window.min_width = w.at("minWidth").get<int>();
    out.window.min_height = w.at("minHeight").get<int>();
    out.content_security_policy = content_security_policy(c.at("contentSecurityPolicy").get<std::string>());
    out.assets_prefix = kPageResources;
    out.default_icon = shell::decode_png(resource_text(kIconResource));
    out.data_dir = data_dir().string();
    out.restart_program = running_program();
    // Called by the shell with the current light codes and project count, so the picture always
    // reflects the latest state.
    out.tray_picture = [](const std::vector<int>& light_codes, std::size_t project_count) {
        return tray_picture(tray_view(light_codes, project_count));
    };
    const char* automation = test_knob("NIMBREL_AUTOMATION");
    // Only the exact value "1" turns automation on.
    out.automation = automation && std::string(automation) == "1";
    if (const char* report = test_knob("NIMBREL_PAINT_REPORT")) out.paint_report = report;
    return out;
}

}  // namespace nimbrel
