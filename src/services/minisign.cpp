#include "services/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "util/text.h"

namespace nimbrel {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::optional<std::string> decode_base64(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// The text of a minisign file, also when it came wrapped in base64 (the form
// that fits in one line of a JSON document or a build setting).
std::string unwrap_file_text(std::string_view given) {
    std::string text = trim(given);
    if (!starts_with(text, kUntrusted)) {
        if (auto decoded = decode_base64(text); decoded && starts_with(*decoded, kUntrusted)) return *decoded;
    }
    return text;
}

// Lines without their line ends ('\n' or "\r\n"); a final line end adds no line.
std::vector<std::string> file_lines(std::string_view text) {
    std::vector<std::string> lines;
    for_each_line(text, [&](std::string_view line) {
        if (ends_with(line, "\r")) line.remove_suffix(1);
        lines.emplace_back(line);
    });
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool ed25519_valid(const std::string& sig, std::string_view message, const MinisignKey& key) {
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       key.public_key.data()) == 0;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view given) {
    const std::string text = unwrap_file_text(given);
    std::string key_line = text;
    if (starts_with(text, kUntrusted)) {
        const auto lines = file_lines(text);
        key_line = lines.size() >= 2 ? trim(lines[1]) : std::string();
    }
    const auto raw = decode_base64(key_line);
    // "Ed", the 8-byte key id and the 32-byte Ed25519 key.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return fail("la clave pública de las actualizaciones no es válida");
    MinisignKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
    std::memcpy(key.public_key.data(), raw->data() + 10, key.public_key.size());
    return key;
}

Status verify_minisign(const MinisignKey& key, std::string_view signature_text, std::string_view data) {
    if (!sodium_ready()) return fail("no se pudo iniciar la comprobación de firmas");
    const auto lines = file_lines(unwrap_file_text(signature_text));
    const std::string malformed = "la firma de la actualización está incompleta o mal formada";
    if (lines.size() < 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
        return fail(malformed);
    // Algorithm (2 bytes), key id (8) and the Ed25519 signature (64).
    const auto sig = decode_base64(trim(lines[1]));
    const auto global = decode_base64(trim(lines[3]));
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return fail(malformed);

    const std::string algorithm = sig->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return fail("la firma de la actualización usa un algoritmo desconocido");
    if (std::memcmp(sig->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
        return fail("la actualización está firmada con otra clave");

    const std::string signature = sig->substr(10);
    bool valid = false;
    if (algorithm == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        valid = ed25519_valid(signature, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), key);
    } else {
        valid = ed25519_valid(signature, data, key);
    }
    if (!valid) return fail("la firma no corresponde al archivo descargado");

    // The global signature covers the file signature and the trusted comment,
    // so the comment cannot be swapped for another one.
    const std::string trusted = signature + lines[2].substr(kTrusted.size());
    if (!ed25519_valid(*global, trusted, key)) return fail("la firma del comentario de confianza no es válida");
    return {};
}

}  // namespace nimbrel
