#pragma once
// The five lights a project can show, shared by the git driver that computes
// them and the tray that draws them.
#include <cstdint>

namespace nimbrel {

enum class StatusLight : std::uint8_t {
    Verde = 0,     // up to date
    Amarillo = 1,  // own changes not yet on the server
    Azul = 2,      // news on the server
    Rojo = 3,      // colliding changes, or changes on both sides
    Gris = 4,      // no connection, or no project / git directory
};

// "verde", "amarillo", "azul", "rojo", "gris".
const char* light_name(StatusLight light);

}  // namespace nimbrel
