/*
 * Computes the tray lamp's pixels and its tooltip from project lights, with no desktop calls.
 * draw_tray_icon paints a 32-pixel disc in a light's colour; worst_light picks the light the lamp
 * shows; tray_tooltip counts lights into a sentence; lights_from_codes turns seam integers into
 * lights.
 */
#include "tray/tray.h"

#include <algorithm>
#include <cmath>

namespace nimbrel {
namespace {

// The rank worst_light compares. The final return only runs for a value outside the five
// enumerators.
int priority(StatusLight light) {
    switch (light) {
    case StatusLight::Verde: return 0;
    case StatusLight::Gris: return 1;
    case StatusLight::Azul: return 2;
    case StatusLight::Amarillo: return 3;
    case StatusLight::Rojo: return 4;
    }
    return 0;
}

struct Rgb {
    float r, g, b;
};

// Components are 0..255 sRGB values, kept as floats so draw_tray_icon can blend them with white.
Rgb lamp_colour(StatusLight light) {
    switch (light) {
    case StatusLight::Verde: return {29, 158, 117};
    case StatusLight::Amarillo: return {239, 159, 39};
    case StatusLight::Azul: return {55, 138, 221};
    case StatusLight::Rojo: return {226, 75, 74};
    case StatusLight::Gris: return {136, 135, 128};
    }
    return {136, 135, 128};
}

// Round half away from zero, then clamp to a byte.
std::uint8_t to_byte(float v) {
    return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

}  // namespace

TrayImage draw_tray_icon(StatusLight light) {
    TrayImage image{};
    const Rgb c = lamp_colour(light);
    for (int y = 0; y < kTrayIconSize; ++y) {
        for (int x = 0; x < kTrayIconSize; ++x) {
            // Distances are measured from each pixel's centre to the image centre (16, 16). For
            // pixel (30, 16), d is about 14.51.
            const float dx = static_cast<float>(x) + 0.5f - 16.0f;
            const float dy = static_cast<float>(y) + 0.5f - 16.0f;
            const float d = std::sqrt(dx * dx + dy * dy);
            // The disc is opaque out to d = 14 and fades to nothing at d = 15. At d ≈ 14.51, a ≈
            // 0.49, giving alpha to_byte(125.2) = 125.
            const float a = std::clamp(15.0f - d, 0.0f, 1.0f);
            if (a <= 0.0f) continue;
            // A white dot fills d ≤ 4.5 and blends into the lamp colour by d = 5.5. Pixel (16, 16)
            // has d ≈ 0.71 and comes out 255, 255, 255.
            const float w = std::clamp(5.5f - d, 0.0f, 1.0f);
            std::uint8_t* px = &image[static_cast<std::size_t>((y * kTrayIconSize + x) * 4)];
            px[0] = to_byte((255.0f - c.r) * w + c.r);
            px[1] = to_byte((255.0f - c.g) * w + c.g);
            px[2] = to_byte((255.0f - c.b) * w + c.b);
            px[3] = to_byte(255.0f * a);
        }
    }
    return image;
}

StatusLight worst_light(const std::vector<StatusLight>& lights) {
    StatusLight worst = StatusLight::Verde;
    for (StatusLight l : lights) {
        // An empty list keeps the verde start value.
        if (priority(l) >= priority(worst)) worst = l;
    }
    return worst;
}

// With 3 projects and lights {Rojo, Amarillo, Verde} this gives "Nimbrel · Preproducción · 3
// proyectos · 1 requiere atención · 1 con cambios sin subir".
std::string tray_tooltip(const std::vector<StatusLight>& lights, std::size_t project_count) {
    const std::string label = kTrayLabel;
    if (project_count == 0) return label + " · sin proyectos";
    std::string text = label + " · " + std::to_string(project_count) + " proyecto" + (project_count == 1 ? "" : "s");
    const auto count = [&](StatusLight l) { return std::count(lights.begin(), lights.end(), l); };
    bool counted = false;
    const auto add = [&](StatusLight l, const char* words) {
        if (const auto n = count(l); n > 0) {
            text += " · " + std::to_string(n) + words;
            counted = true;
        }
    };
    add(StatusLight::Rojo, " requiere atención");
    add(StatusLight::Amarillo, " con cambios sin subir");
    add(StatusLight::Azul, " con novedades");
    if (!counted && worst_light(lights) == StatusLight::Verde) text += " · todo al día";
    return text;
}

// Each code in 0..4 is cast straight to the enum, so the order of the codes must match the
// enumerators' values.
std::vector<StatusLight> lights_from_codes(const std::vector<int>& codes) {
    std::vector<StatusLight> lights;
    for (int code : codes) {
        if (code >= 0 && code <= 4) lights.push_back(static_cast<StatusLight>(code));
    }
    return lights;
}

}  // namespace nimbrel
