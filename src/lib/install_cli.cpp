#include "lib/install_cli.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/os_error.h"
#include "util/own_image.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// True when `p` is /usr/bin or lies below it, compared folder by folder so
// that /usr/binx does not count.
bool inside_usr_bin(const fs::path& p) {
    static const fs::path usr_bin("/usr/bin");
    auto it = p.begin();
    for (const auto& part : usr_bin) {
        if (it == p.end() || *it != part) return false;
        ++it;
    }
    return true;
}

Result<std::string> running_program() {
    auto self = own_program_file();
    if (!self) return fail("No se sabe dónde está Nimbrel.");
    return self->string();
}

// A name beside the link that no other run uses at the same moment.
fs::path temporary_link_name(const fs::path& link) {
    static std::atomic<unsigned> counter{0};
    return link.parent_path() /
           (".nimbrel." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
}

}  // namespace

Result<std::string> install_cli() {
    auto target = running_program();
    if (!target) return target.failure();
    if (inside_usr_bin(fs::path(*target)))
        return std::string("Ya está instalada: abre un terminal y escribe «nimbrel ayuda».");

    const char* home = std::getenv("HOME");
    if (!home) return fail("No se encuentra tu carpeta personal.");
    fs::path folder = fs::path(home) / ".local" / "bin";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_words(ec));

    // The new link is made under a temporary name and renamed over the old
    // one, so a failure at any point leaves the old `nimbrel` in place.
    fs::path link = folder / "nimbrel";
    fs::path temp = temporary_link_name(link);
    ::unlink(temp.c_str());
    if (::symlink(target->c_str(), temp.c_str()) != 0) {
        int err = errno;
        return fail("No se pudo crear " + link.string() + ": " + os_error_words(err));
    }
    if (::rename(temp.c_str(), link.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail("No se pudo crear " + link.string() + ": " + os_error_words(err));
    }
    return "Listo (" + link.string() + "): abre un terminal nuevo y escribe «nimbrel ayuda».";
}

}  // namespace nimbrel
