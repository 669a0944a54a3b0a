#pragma once
// The tray lamp: a disc in the colour of the worst project light, and the
// one-line summary shown as its tooltip. Pure functions; the desktop shell
// puts the results on the tray.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/status_light.h"

namespace nimbrel {

inline constexpr int kTrayIconSize = 32;
// Rows top to bottom, four bytes a pixel: R, G, B and straight alpha.
using TrayImage = std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4>;

// "Nimbrel · Preproducción": the tray's start tooltip and the head of every other.
inline constexpr const char* kTrayLabel = "Nimbrel · Preproducción";

TrayImage draw_tray_icon(StatusLight light);

// The light of highest tray priority (verde < gris < azul < amarillo < rojo);
// verde for an empty list.
StatusLight worst_light(const std::vector<StatusLight>& lights);

// The summary of `project_count` projects whose computed lights are `lights`.
std::string tray_tooltip(const std::vector<StatusLight>& lights, std::size_t project_count);

// The light codes of the desktop seam (0 verde .. 4 gris); unknown codes are dropped.
std::vector<StatusLight> lights_from_codes(const std::vector<int>& codes);

}  // namespace nimbrel
