#pragma once
// The customer organisation's logo: an optional PNG file in the data
// directory that the desktop program shows as its window icon.
#include <filesystem>
#include <optional>
#include <string>

namespace nimbrel {

// data_dir()/logo-cliente-pre.png
std::filesystem::path logo_path();

// The file's bytes when it can be read and starts with the PNG signature;
// whether they decode is the caller's business.
std::optional<std::string> read_customer_logo();

}  // namespace nimbrel
