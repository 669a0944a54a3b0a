#include "util/status_light.h"

#include <cstddef>
#include <iterator>

namespace nimbrel {

namespace {

constexpr const char* kLightNames[] = {"verde", "amarillo", "azul", "rojo", "gris"};

}  // namespace

const char* light_name(StatusLight light) {
    const auto i = static_cast<std::size_t>(light);
    return i < std::size(kLightNames) ? kLightNames[i] : "gris";
}

std::optional<StatusLight> light_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kLightNames); ++i)
        if (name == kLightNames[i]) return static_cast<StatusLight>(i);
    return std::nullopt;
}

}  // namespace nimbrel
