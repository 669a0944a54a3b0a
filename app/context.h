#pragma once
// The generated application configuration: the configuration file, the page
// files and the window icon that the build compiles into the program.
#include "services/tray_view.h"
#include "shell/shell.h"

namespace nimbrel {

// The GResource folder of the page files.
inline constexpr const char* kPageResources = "/com/holvane/nimbrel/web/";

// Reads only what is compiled in; throws std::runtime_error when the build
// embedded no usable configuration.
shell::AppConfig build_context();

// The shell's picture of a tray view.
shell::TrayPicture tray_picture(const TrayView& view);

// The policy with "script-src 'self'" and the hash source of every script among the page files.
std::string content_security_policy(const std::string& configured);

}  // namespace nimbrel
