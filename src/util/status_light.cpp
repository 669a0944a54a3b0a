/*
 * Maps each light to its lower-case name through an array indexed by the enum's numeric value.
 */
#include "util/status_light.h"

#include <cstddef>
#include <iterator>

namespace nimbrel {

namespace {

constexpr const char* kLightNames[] = {"verde", "amarillo", "azul", "rojo", "gris"};

}  // namespace

const char* light_name(StatusLight light) {
    const auto i = static_cast<std::size_t>(light);
    // An out-of-range value, for example 7, reads as gris.
    return i < std::size(kLightNames) ? kLightNames[i] : "gris";
}

}  // namespace nimbrel
