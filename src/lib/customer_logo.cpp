/*
 * Reads the optional window-icon file from the data directory and accepts it on its PNG signature
 * alone.
 */
#include "lib/customer_logo.h"

#include <fstream>
#include <iterator>

#include "git/history.h"

namespace nimbrel {

std::filesystem::path logo_path() { return data_dir() / "logo-cliente-pre.png"; }

std::optional<std::string> read_customer_logo() {
    std::ifstream in(logo_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A failure partway through reading yields nothing rather than partial bytes.
    if (in.bad()) return std::nullopt;
    if (bytes.size() < 4 || bytes.compare(0, 4, "\x89PNG") != 0) return std::nullopt;
    return bytes;
}

}  // namespace nimbrel
