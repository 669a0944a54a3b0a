/*
 * Turns the projects' light codes into the tray picture: the worst light picks the lamp and its
 * name; the lights and project count make the tooltip.
 */
#include "services/tray_view.h"

namespace nimbrel {

namespace {

TrayView lamp_view(StatusLight light, std::string tooltip) {
    return TrayView{draw_tray_icon(light), light_name(light), std::move(tooltip)};
}

}  // namespace

TrayView tray_view(const std::vector<int>& light_codes, std::size_t project_count) {
    const auto lights = lights_from_codes(light_codes);
    return lamp_view(worst_light(lights), tray_tooltip(lights, project_count));
}

TrayView tray_start_view() { return lamp_view(StatusLight::Gris, kTrayLabel); }

}  // namespace nimbrel
