#include "services/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "util/os_error.h"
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

namespace {

// A signature whose form and key id are right; the data is checked next.
struct Signature {
    bool prehashed = false;  // "ED": it signs the BLAKE2b-512 digest of the data
    std::string signature;   // Ed25519, 64 bytes
    std::string global;      // Ed25519 over the signature and the trusted comment
    std::string trusted_comment;
};

Result<Signature> read_signature(const MinisignKey& key, std::string_view signature_text) {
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
    return Signature{algorithm == "ED", sig->substr(10), *global, lines[2].substr(kTrusted.size())};
}

// `signed_message` is what the algorithm signs: the data, or its digest.
Result<std::string> finish(const MinisignKey& key, const Signature& sig, std::string_view signed_message) {
    if (!ed25519_valid(sig.signature, signed_message, key))
        return fail("la firma no corresponde al archivo descargado");
    // The global signature covers the file signature and the trusted comment,
    // so the comment cannot be swapped for another one.
    if (!ed25519_valid(sig.global, sig.signature + sig.trusted_comment, key))
        return fail("la firma del comentario de confianza no es válida");
    return sig.trusted_comment;
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

std::string_view digest_view(const Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

constexpr const char* kUnreadable = "no se pudo leer la versión descargada";

}  // namespace

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view signature_text, std::string_view data) {
    const auto sig = read_signature(key, signature_text);
    if (!sig) return sig.failure();
    if (!sig->prehashed) return finish(key, *sig, data);
    Digest digest;
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    return finish(key, *sig, digest_view(digest));
}

Result<std::string> verify_minisign_file(const MinisignKey& key, std::string_view signature_text, int fd) {
    const auto sig = read_signature(key, signature_text);
    if (!sig) return sig.failure();
    if (sig->prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<unsigned char> piece(1 << 16);
        for (off_t offset = 0;;) {
            const ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(std::string(kUnreadable) + ": " + os_error_words(errno));
            if (n == 0) break;
            crypto_generichash_update(&state, piece.data(), static_cast<unsigned long long>(n));
            offset += n;
        }
        Digest digest;
        crypto_generichash_final(&state, digest.data(), digest.size());
        return finish(key, *sig, digest_view(digest));
    }
    // The legacy algorithm signs the data itself, which Ed25519 takes in one
    // piece: mapped from the file, its pages are the page cache's, not copies.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(std::string(kUnreadable) + ": " + os_error_words(errno));
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return finish(key, *sig, std::string_view());
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return fail(std::string(kUnreadable) + ": " + os_error_words(errno));
    auto verified = finish(key, *sig, std::string_view(static_cast<const char*>(mapped), size));
    ::munmap(mapped, size);
    return verified;
}

}  // namespace nimbrel
