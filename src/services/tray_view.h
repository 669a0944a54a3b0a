#pragma once
// What the tray shows for the projects' lights: the lamp of the worst light,
// the name of that image and the one-line summary. The desktop shell only
// puts the finished picture on the indicator.
#include <cstddef>
#include <string>
#include <vector>

#include "tray/tray.h"

namespace nimbrel {

struct TrayView {
    TrayImage icon{};
    std::string icon_key;  // names the image; equal keys mean equal images
    std::string tooltip;
};

// The tray for the light codes of the desktop seam (0 verde .. 4 gris) of the
// projects that have a status, and the number of projects.
TrayView tray_view(const std::vector<int>& light_codes, std::size_t project_count);

// Before any status is known: the grey lamp and the bare label.
TrayView tray_start_view();

}  // namespace nimbrel
