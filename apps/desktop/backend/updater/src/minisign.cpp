/*
 * Decodes minisign public keys and signature files that arrive with an outer layer of Base64, then
 * checks a package against them as a stream. The two decoders produce the key and the signature a
 * Verifier is built from; the caller then feeds the package bytes in order through update and
 * calls finish once at the end. The hash state lives in the Verifier between those calls, so
 * memory use does not grow with the package. finish works from the cheapest claim to the last: key
 * id, signature over the package hash, global signature over the trusted comment, and then the
 * version that comment names.
 */
#include "desktop/updater/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <sodium.h>

#include "desktop/updater/semver.hpp"

namespace desktop::updater::minisign {

namespace {

constexpr std::size_t kMaxFileText = 8192;  // far above any real key or signature file
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Base64 decodes to fewer bytes than it has characters, so a buffer as long as the input is enough
// and is cut to the real length afterwards. Empty text decodes to an empty string, not to a
// failure; the callers' length checks refuse it.
std::optional<std::string> unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // When given an end pointer, libsodium stops at the first character outside the alphabet and
    // can still report success. Comparing that pointer with the end of the input is what refuses
    // trailing text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// The lines of a decoded file; a final line feed is optional, carriage returns before it are dropped.
std::vector<std::string_view> lines(std::string_view text) {
    // The views point into the caller's text, so the decoded string must outlive them. "a\r\nb\n"
    // gives the two lines "a" and "b"; an empty text gives none.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::unexpected<UpdaterError> key_error(std::string english) {
    return std::unexpected(UpdaterError{UpdaterCause::key, std::move(english)});
}
std::unexpected<UpdaterError> unreadable(std::string english) {
    return std::unexpected(UpdaterError{UpdaterCause::signature_unreadable, std::move(english)});
}

// Blanks and tabs go, line feeds stay: one left at the end of the text makes unbase64 refuse it.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return std::string(s);
}

}  // namespace

std::expected<PublicKey, UpdaterError> decode_public_key(std::string_view base64_file) {
    if (sodium_init() < 0) return key_error("libsodium could not be initialised");
    if (base64_file.size() > kMaxFileText) return key_error("The public key is too long");
    auto file = unbase64(trim(base64_file));
    if (!file) return key_error("The public key is not valid Base64");
    auto ls = lines(*file);
    // The prefix is compared without its final blank, so a file whose comment is empty, "untrusted
    // comment:", still passes.
    if (ls.size() < 2 || !ls[0].starts_with(kUntrusted.substr(0, kUntrusted.size() - 1)))
        return key_error("The public key has no comment line and key line");
    auto raw = unbase64(trim(ls[1]));
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key. The exact
    // length is settled here so that the copies below stay inside the buffer.
    if (!raw || raw->size() != 42) return key_error("The public key line is not a minisign key");
    if (raw->compare(0, 2, "Ed") != 0) return key_error("The public key is not an Ed25519 key");
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

// Expects four lines: untrusted comment, package signature, trusted comment, global signature.
// Just the form is checked here; nothing in the result is proven until Verifier::finish has
// accepted it.
std::expected<Signature, UpdaterError> decode_signature(std::string_view base64_file) {
    if (sodium_init() < 0) return unreadable("libsodium could not be initialised");
    if (base64_file.size() > kMaxFileText) return unreadable("The signature is too long");
    auto file = unbase64(trim(base64_file));
    if (!file) return unreadable("The signature is not valid Base64");
    auto ls = lines(*file);
    if (ls.size() < 4 || !ls[0].starts_with(kUntrusted.substr(0, kUntrusted.size() - 1)) ||
        !ls[2].starts_with(kTrusted))
        return unreadable("The signature is not a minisign signature file");
    auto raw = unbase64(trim(ls[1]));
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!raw || raw->size() != 74) return unreadable("The signature line is not a minisign signature");
    Signature s;
    // The legacy form signs the package itself, and Ed25519 reads its message twice: checking it would mean
    // holding the whole package in memory. Packages are signed prehashed; the legacy form is refused.
    if (raw->compare(0, 2, "Ed") == 0)
        return std::unexpected(UpdaterError{UpdaterCause::signature_legacy, std::string(kLegacySignature)});
    // The two algorithm marks differ in case alone: "ED" is the prehashed form, so this comparison
    // must stay case-sensitive.
    if (raw->compare(0, 2, "ED") != 0) return unreadable("The signature uses an unknown algorithm");
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    // Kept untrimmed, since the global signature covers these very bytes: dropping a blank at the
    // end would make finish refuse a good file.
    s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
    auto global = unbase64(trim(ls[3]));
    if (!global || global->size() != 64) return unreadable("The global signature is not valid");
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

// Gives the text after "version:" when exactly one token carries it. For "file:app
// version:9.tar\tversion:1.2.3" the first field is skipped whole, so the name inside it cannot
// pass for a version, and the result is "1.2.3".
std::optional<std::string> signed_version(std::string_view comment) {
    constexpr std::string_view kToken = "version:";
    std::optional<std::string> found;
    while (!comment.empty()) {
        // Fields are apart by tabs; minisign's "file:" field holds a name, blanks and all, that we did not choose.
        auto field = comment.substr(0, comment.find('\t'));
        // The minimum covers the last field, which has no tab after it to remove.
        comment.remove_prefix(std::min(comment.size(), field.size() + 1));
        if (field.starts_with("file:")) continue;
        while (!field.empty()) {
            auto end = field.find(' ');
            auto token = field.substr(0, end);
            field.remove_prefix(std::min(field.size(), token.size() + 1));
            if (!token.starts_with(kToken)) continue;
            if (found) return std::nullopt;  // two versions name none
            // This may be empty, for a bare "version:"; Semver::parse refuses that in finish.
            found = std::string(token.substr(kToken.size()));
        }
    }
    return found;
}

struct Verifier::State {
    crypto_generichash_state hash;
};

Verifier::Verifier(PublicKey key, Signature signature)
    : key_(key), sig_(std::move(signature)), state_(std::make_unique<State>()) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    // No key and the full 64 bytes of output: this is the BLAKE2b hash that the prehashed minisign
    // form signs. Another length would give another digest, and no signature would match.
    crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

Verifier::~Verifier() = default;

// Pieces may be of any size, but must come in file order without gaps: the hash depends on the
// joined bytes, not on how they were cut.
void Verifier::update(std::string_view bytes) {
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ends the hash, so it is called once, after the last update.
std::expected<void, UpdaterError> Verifier::finish(std::string_view announced_version) {
    // Compared first so that a package signed with a different key is reported as such and not as
    // a failed verification.
    if (sig_.key_id != key_.key_id)
        return std::unexpected(UpdaterError{UpdaterCause::other_key, std::string(kOtherKey)});
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state_->hash, digest, sizeof digest);
    if (crypto_sign_verify_detached(sig_.signature.data(), digest, sizeof digest, key_.key.data()) != 0)
        return std::unexpected(UpdaterError{UpdaterCause::signature_invalid, std::string(kVerificationFailed)});
    // The global signature covers the 64 signature bytes followed by the trusted comment. That
    // ties the comment to this one package signature, so a comment from another release cannot be
    // put beside it.
    std::string global(reinterpret_cast<const char*>(sig_.signature.data()), sig_.signature.size());
    global += sig_.trusted_comment;
    if (crypto_sign_verify_detached(sig_.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key_.key.data()) != 0)
        return std::unexpected(UpdaterError{UpdaterCause::signature_invalid, std::string(kVerificationFailed)});
    // A signature that names no version would let any signed package pass for any announced version.
    auto signed_for = signed_version(sig_.trusted_comment);
    if (!signed_for)
        return std::unexpected(UpdaterError{UpdaterCause::signature_no_version, std::string(kNoSignedVersion)});
    // Both texts must parse before they are compared, so "v1.2.3" on either side ends as a version
    // mismatch.
    auto a = Semver::parse(*signed_for);
    auto b = Semver::parse(announced_version);
    if (!a || !b || !a->identical(*b))
        return std::unexpected(UpdaterError{UpdaterCause::signature_other_version,
                                            "The update was signed for version " + *signed_for +
                                                " but the update endpoint announced version " +
                                                std::string(announced_version) +
                                                ". The endpoint response may have been tampered with to force "
                                                "installing a different release.",
                                            *signed_for, std::string(announced_version)});
    return {};
}

}  // namespace desktop::updater::minisign
