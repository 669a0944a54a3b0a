#pragma once
// minisign signatures checked with libsodium: the public key that signs every
// update, and the check of a downloaded build against a signature text.
// Error texts are Spanish, written to follow "No se pudo …: ".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nimbrel {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// Reads a public key given as the key line minisign prints (56 base64
// characters), as the two-line key file, or as the base64 text of that file.
Result<MinisignKey> parse_minisign_key(std::string_view text);

// Checks `data` against a signature given as the text of a .minisig file or as
// the base64 text of that file. Both algorithms minisign writes are taken:
// "Ed" (Ed25519 over the data) and "ED" (Ed25519 over its BLAKE2b-512 digest).
// The signature must come from `key` (same key id) and its trusted comment
// must carry a valid global signature. Answers that trusted comment, which
// the key vouches for as much as for the data.
Result<std::string> verify_minisign(const MinisignKey& key, std::string_view signature_text, std::string_view data);

// The same check for the whole content of an open file, read with pread from
// its start: a pre-hashed signature reads it piece by piece, a legacy one maps
// it, so the content is never copied into memory whole.
Result<std::string> verify_minisign_file(const MinisignKey& key, std::string_view signature_text, int fd);

}  // namespace nimbrel
