/*
 * Tests the minisign key parser and both signature checks, over bytes in memory and over an open
 * file descriptor. The fixture gives two independent key pairs in separate folders of a temporary
 * environment. It also gives a build of binary bytes, including a NUL, followed by 5000 filler
 * bytes. Each test signs with a test key pair and expects either success, answering the trusted
 * comment, or one exact Spanish error text, so any change to a message must be matched here.
 */
#include "services/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_env.h"
#include "support/update_server.h"
#include "util/text.h"

namespace nimbrel {
namespace {

using test::MinisignKeys;
using namespace std::string_literals;

class Minisign : public testing::Test {
protected:
    test::TempEnv env;
    // keys is the pair whose public line the tests parse and trust; other, in its own folder,
    // signs with a key whose public half the verifier is never given.
    MinisignKeys keys{env.root() / "claves"};
    MinisignKeys other{env.root() / "otras"};
    // The literal's suffix keeps the NUL inside the build's bytes.
    const std::string build = "\x7f" "ELF nueva versión\0\x01\x02"s + std::string(5000, 'x');

    // Parses the trusted public line on each call. A failure is recorded with EXPECT so the test
    // goes on, and an empty MinisignKey is returned so the later verification fails instead of
    // crashing.
    MinisignKey key() {
        auto k = parse_minisign_key(keys.public_key_line());
        EXPECT_TRUE(k.ok());
        return k.ok() ? *k : MinisignKey{};
    }
};

TEST_F(Minisign, KeyIsReadFromItsLineItsFileOrTheFileInBase64) {
    const auto line = parse_minisign_key(keys.public_key_line());
    // The key parsed from the bare line is the reference that every other accepted form must
    // match, in both id and public key bytes.
    ASSERT_TRUE(line.ok());
    // Three accepted forms: the whole key file with its comment line, that file encoded again as
    // base64, and the bare line with surrounding spaces and a trailing newline.
    for (const std::string& text : std::vector<std::string>{keys.public_key_file(), base64_encode(keys.public_key_file()),
                                   "  " + keys.public_key_line() + "\n"}) {
        const auto k = parse_minisign_key(text);
        ASSERT_TRUE(k.ok()) << text;
        EXPECT_EQ(k->key_id, line->key_id);
        EXPECT_EQ(k->public_key, line->public_key);
    }
    // One line of at most 152 characters, as a build setting holds it (the
    // comment names the key id without leading zeros, so a few are shorter).
    const std::string setting = base64_encode(keys.public_key_file());
    EXPECT_EQ(setting.find('\n'), std::string::npos);
    EXPECT_LE(setting.size(), 152u);

    const std::string key_line = keys.public_key_line();
    // Each rejected input gets the same message: empty text, plain words, the first 40 characters
    // of a valid line, a comment line with no key, and base64 of 42 bytes. Those 42 bytes are the
    // size of a minisign key payload (two-byte algorithm, eight-byte id, 32-byte key), but their
    // algorithm tag is "Xx".
    for (const std::string& bad : std::vector<std::string>{std::string(), std::string("no es una clave"), key_line.substr(0, 40),
                                  "untrusted comment: x\n", base64_encode("Xx" + std::string(40, 'a'))}) {
        const auto k = parse_minisign_key(bad);
        ASSERT_FALSE(k.ok()) << bad;
        EXPECT_EQ(k.error(), "la clave pública de las actualizaciones no es válida");
    }
}

TEST_F(Minisign, BothAlgorithmsVerifyTheBytesTheyWereMadeFor) {
    // Runs the same checks for the legacy algorithm, which signs the raw bytes, and for the
    // pre-hashed one, which signs a BLAKE2b hash of them.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
        const std::string sig = keys.sign(build, legacy, "Nimbrel 1.0.13");
        // The trusted comment must appear on a line of its own in the signature text.
        ASSERT_TRUE(contains(sig, "\ntrusted comment: Nimbrel 1.0.13\n"));
        // "Ed" (legacy) encodes as "RW…", "ED" (pre-hashed) as "RU…".
        ASSERT_EQ(sig.substr(sig.find('\n') + 1, 2), legacy ? "RW" : "RU");

        EXPECT_TRUE(verify_minisign(key(), sig, build).ok());
        // The signature is also accepted wrapped whole in base64, as the key is.
        EXPECT_TRUE(verify_minisign(key(), base64_encode(sig), build).ok());

        std::string tampered = build;
        // Flips the lowest bit of byte 3000, which lies in the filler, so the length stays the
        // same and only the content differs.
        tampered[3000] ^= 0x01;
        auto r = verify_minisign(key(), sig, tampered);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "la firma no corresponde al archivo descargado");

        // Dropping only the last byte must fail with the same message as a changed byte.
        r = verify_minisign(key(), sig, build.substr(0, build.size() - 1));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "la firma no corresponde al archivo descargado");
    }
}

TEST_F(Minisign, SignatureOfAnotherKeyIsRefusedEvenWithTheRightKeyId) {
    // other's signature carries other's key id, so it is refused as coming from another key.
    const std::string foreign = other.sign(build);
    auto r = verify_minisign(key(), foreign, build);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "la actualización está firmada con otra clave");

    // Claiming our key id does not make the other key's signature ours.
    const MinisignKey ours = key();
    // With our id copied onto the other public key, the id check passes, so only the signature
    // check itself can refuse our own signature.
    MinisignKey theirs_with_our_id = *parse_minisign_key(other.public_key_line());
    theirs_with_our_id.key_id = ours.key_id;
    r = verify_minisign(theirs_with_our_id, keys.sign(build), build);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "la firma no corresponde al archivo descargado");
}

TEST_F(Minisign, AlteredTrustedCommentIsRefused) {
    std::string sig = keys.sign(build, false, "Nimbrel 1.0.13");
    // Swaps the six-character version for another of equal length, so only the comment's content
    // changes and the global signature over it no longer matches.
    sig.replace(sig.find("1.0.13"), 6, "9.9.99");
    const auto r = verify_minisign(key(), sig, build);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "la firma del comentario de confianza no es válida");
}

TEST_F(Minisign, IncompleteOrMalformedSignaturesAreRefused) {
    const std::string sig = keys.sign(build);
    // Two other base64 characters at the start of the signature line turn the
    // algorithm name "ED" into "Zt".
    std::string bad_algorithm = sig;
    bad_algorithm.replace(sig.find('\n') + 1, 2, "Wn");
    // Four malformed texts share one message: the first half of a signature, the signature without
    // its last line, an empty text, and four lines in the right order whose base64 payloads are
    // far too short. The altered algorithm gets its own message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {sig.substr(0, sig.size() / 2), "la firma de la actualización está incompleta o mal formada"},
        {sig.substr(0, sig.rfind('\n', sig.size() - 2)), "la firma de la actualización está incompleta o mal formada"},
        {"", "la firma de la actualización está incompleta o mal formada"},
        {"untrusted comment: a\nRWQ=\ntrusted comment: b\nAAAA\n",
         "la firma de la actualización está incompleta o mal formada"},
        {bad_algorithm, "la firma de la actualización usa un algoritmo desconocido"},
    };
    for (const auto& [text, message] : cases) {
        const auto r = verify_minisign(key(), text, build);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
}

// The check of a downloaded file answers the trusted comment, as the check
// of bytes in memory does, and reads the file from its start whatever its
// offset.
TEST_F(Minisign, FileIsCheckedLikeBytesAndAnswersTheTrustedComment) {
    const auto path = env.root() / "descarga";
    struct Case {
        const char* what;
        std::string content;
        bool legacy;
        std::string error;  // empty: verified
    };
    std::string tampered = build;
    tampered[4000] ^= 0x01;
    // Content longer than one read (200000 bytes before the build) and empty content must verify
    // from a file exactly as in memory, for both algorithms.
    const std::vector<Case> cases = {
        {"pre-hashed", build, false, ""},
        {"legacy", build, true, ""},
        {"larger than one read", std::string(200000, 'q') + build, false, ""},
        {"empty, pre-hashed", "", false, ""},
        {"empty, legacy", "", true, ""},
        {"tampered, pre-hashed", tampered, false, "la firma no corresponde al archivo descargado"},
        {"tampered, legacy", tampered, true, "la firma no corresponde al archivo descargado"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string comment = "version:1.0.13 platform:linux-x86_64";
        // Success cases sign exactly what is written; tampered cases sign the original build while
        // the file holds the changed copy.
        const std::string sig = keys.sign(c.error.empty() ? c.content : build, c.legacy, comment);
        test::write_file(path, c.content);
        // Opened read-write in append mode rather than read-only; the verifier must still see the
        // whole content from its first byte.
        const int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
        ASSERT_GE(fd, 0);
        const auto from_file = verify_minisign_file(key(), sig, fd);
        ::close(fd);
        // The same signature over the same bytes in memory must give the same answer, comment or
        // error, as the file check.
        const auto from_memory = verify_minisign(key(), sig, c.content);
        if (c.error.empty()) {
            ASSERT_TRUE(from_file.ok()) << from_file.error();
            // On success both checks answer the trusted comment text, not just ok.
            EXPECT_EQ(*from_file, comment);
            ASSERT_TRUE(from_memory.ok());
            EXPECT_EQ(*from_memory, comment);
        } else {
            ASSERT_FALSE(from_file.ok());
            EXPECT_EQ(from_file.error(), c.error);
            ASSERT_FALSE(from_memory.ok());
            EXPECT_EQ(from_memory.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace nimbrel
