/*
 * Checks the tray icon drawn for each StatusLight pixel by pixel, then the tooltip text and the
 * worst light picked from a list of lights. The image is read through at() as rows of four bytes
 * per pixel, so each expectation names a position and an RGBA value. In the tooltip cases the
 * project count is passed apart from the lights, and the tooltip follows that count rather than
 * the list's size.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tray/tray.h"

namespace nimbrel::test {
namespace {

using L = StatusLight;

// One RGBA pixel as ints, compared field by field with the defaulted ==.
struct Pixel {
    int r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

// Reads the four bytes of pixel (x, y) from a row-major RGBA buffer; for example (1, 0) starts at
// byte 4 and (0, 1) at byte kTrayIconSize * 4.
Pixel at(const TrayImage& image, int x, int y) {
    const auto* p = &image[static_cast<std::size_t>((y * kTrayIconSize + x) * 4)];
    return {p[0], p[1], p[2], p[3]};
}

TEST(TrayLamp, PixelsForEveryLight) {
    // Only r, g and b of each entry are used; the alpha written here is replaced below by 255 or
    // 125 as the position requires.
    const std::vector<std::pair<L, Pixel>> colours = {
        {L::Verde, {29, 158, 117, 0}}, {L::Amarillo, {239, 159, 39, 0}}, {L::Azul, {55, 138, 221, 0}},
        {L::Rojo, {226, 75, 74, 0}},   {L::Gris, {136, 135, 128, 0}},
    };
    for (const auto& [light, c] : colours) {
        SCOPED_TRACE(light_name(light));
        const TrayImage image = draw_tray_icon(light);
        // The two centre pixels are opaque white for every light, so only the ring around them
        // takes the light's colour.
        EXPECT_EQ(at(image, 15, 15), (Pixel{255, 255, 255, 255}));
        EXPECT_EQ(at(image, 16, 16), (Pixel{255, 255, 255, 255}));
        // Corners and the top edge are fully transparent with zero colour.
        EXPECT_EQ(at(image, 0, 0), (Pixel{0, 0, 0, 0}));
        EXPECT_EQ(at(image, 16, 0), (Pixel{0, 0, 0, 0}));
        EXPECT_EQ(at(image, 16, 10), (Pixel{c.r, c.g, c.b, 255}));
        // An edge pixel keeps the light's colour at partial alpha.
        EXPECT_EQ(at(image, 16, 1), (Pixel{c.r, c.g, c.b, 125}));
        int visible = 0, opaque = 0;
        for (int y = 0; y < kTrayIconSize; ++y) {
            for (int x = 0; x < kTrayIconSize; ++x) {
                visible += at(image, x, y).a > 0;
                opaque += at(image, x, y).a == 255;
            }
        }
        // The counts match for every light, so the shape does not depend on the colour; 716
        // visible minus 616 opaque leaves 100 partly transparent pixels.
        EXPECT_EQ(visible, 716);
        EXPECT_EQ(opaque, 616);
    }
    // Between the ring and the white centre a pixel is a blend, shown here for Verde only.
    EXPECT_EQ(at(draw_tray_icon(L::Verde), 16, 11), (Pixel{249, 252, 251, 255}));
}

TEST(TrayTooltip, SummariesAndWorstLight) {
    struct Case {
        std::vector<L> lights;
        std::size_t count;
        L worst;
        std::string tooltip;
    };
    const std::string head = "Nimbrel · Preproducción";
    const std::vector<Case> cases = {
        {{}, 0, L::Verde, head + " · sin proyectos"},
        {{L::Rojo, L::Gris}, 0, L::Rojo, head + " · sin proyectos"},
        {{}, 2, L::Verde, head + " · 2 proyectos · todo al día"},
        {{L::Verde}, 1, L::Verde, head + " · 1 proyecto · todo al día"},
        {{L::Rojo, L::Amarillo, L::Amarillo}, 3, L::Rojo,
         head + " · 3 proyectos · 1 requiere atención · 2 con cambios sin subir"},
        {{L::Azul, L::Verde, L::Amarillo, L::Azul}, 4, L::Amarillo,
         head + " · 4 proyectos · 1 con cambios sin subir · 2 con novedades"},
        {{L::Gris, L::Verde}, 2, L::Gris, head + " · 2 proyectos"},
        {{L::Verde, L::Verde, L::Verde}, 5, L::Verde, head + " · 5 proyectos · todo al día"},
        {{L::Azul, L::Gris}, 2, L::Azul, head + " · 2 proyectos · 1 con novedades"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(worst_light(c.lights), c.worst) << c.tooltip;
        EXPECT_EQ(tray_tooltip(c.lights, c.count), c.tooltip);
    }
    // Codes 0, 4 and 3 map to Verde, Gris and Rojo; 7 and -1 are dropped, not mapped.
    EXPECT_EQ(lights_from_codes({0, 4, 7, -1, 3}), (std::vector<L>{L::Verde, L::Gris, L::Rojo}));
}

}  // namespace
}  // namespace nimbrel::test
