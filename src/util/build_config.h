#pragma once
// Values fixed when the program is built. Test builds also read them from the
// environment (NIMBREL_GITEA_URL, NIMBREL_CONSOLE_URL, NIMBREL_UPDATE_URL,
// NIMBREL_UPDATE_PUBKEY) so tests can aim the programs at servers on 127.0.0.1.
#include <string>

#include "util/version.h"

namespace nimbrel {

inline constexpr const char* kAppIdentifier = "com.holvane.nimbrel";
// The program's version (CMake's project version) and the user agent made
// from it, so the two cannot drift apart.
inline constexpr const char* kAppVersion = NIMBREL_VERSION;
inline constexpr const char* kUserAgent = "Nimbrel/" NIMBREL_VERSION;

std::string gitea_base_url();
std::string console_base_url();
std::string update_url();
std::string update_public_key();
const char* app_version();

}  // namespace nimbrel
