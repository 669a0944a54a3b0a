#include "util/own_image.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// True when `path` lies below `folder`, compared part by part, so that
// /tmp/.mount_abc does not hold /tmp/.mount_abcd/nimbrel.
bool lies_below(const fs::path& path, const fs::path& folder) {
    auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end() && path_at != path.end();
}

}  // namespace

std::optional<fs::path> running_executable() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::nullopt;
    return self;
}

std::optional<fs::path> own_app_image() {
    const char* image = std::getenv("APPIMAGE");
    const char* mount = std::getenv("APPDIR");
    if (!image || !*image || !mount || !*mount) return std::nullopt;
    const auto self = running_executable();
    if (!self) return std::nullopt;
    std::error_code ec;
    const fs::path folder = fs::canonical(mount, ec);
    // The root folder holds every program: it tells nothing.
    if (ec || folder == folder.root_path() || !lies_below(*self, folder)) return std::nullopt;
    return fs::path(image);
}

std::optional<fs::path> own_program_file() {
    if (auto image = own_app_image()) return image;
    return running_executable();
}

}  // namespace nimbrel
