// minisign keys and signatures as the update feed and the configuration carry them (Base64 of the whole key or
// signature file), and the check of a package against them: Ed25519 over the BLAKE2b-512 hash of the package
// ("ED"), the key id, and the trusted comment's global signature. The legacy form ("Ed", over the package
// itself) is refused: it could only be checked with the whole package in memory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/cause_text.hpp"

namespace desktop::updater::minisign {

using desktop::UpdaterCause;
using desktop::UpdaterError;

inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kLegacySignature =
    "The signature uses the legacy form without a prehashed message, which is not accepted";
inline constexpr std::string_view kNoSignedVersion =
    "Die Signatur nennt keine Version (kein „version:“ im signierten Kommentar)";

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // without "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

// Base64 of a public-key file: a comment line and the key line.
std::expected<PublicKey, UpdaterError> decode_public_key(std::string_view base64_file);
// Base64 of a signature file: comment, signature line, trusted comment, global signature.
std::expected<Signature, UpdaterError> decode_signature(std::string_view base64_file);

// The version a trusted comment names with its one token "version:<v>" (never one inside the "file:" field),
// if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Checks a package fed in pieces, keeping only the running hash.
class Verifier {
public:
    Verifier(PublicKey key, Signature signature);
    ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    void update(std::string_view bytes);
    // After the last piece: the key id, the signature, the global signature, and that the trusted comment names
    // a version (a token "version:<v>") and that it is `announced_version`.
    std::expected<void, UpdaterError> finish(std::string_view announced_version);

private:
    struct State;
    PublicKey key_;
    Signature sig_;
    std::unique_ptr<State> state_;
};

}  // namespace desktop::updater::minisign
