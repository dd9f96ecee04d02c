// The test CA of the fake cloud, on OpenSSL's C API.
#include <fstream>
#include <memory>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/fake_cloud.hpp"

namespace vc_test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Takes the oldest entry from OpenSSL's error queue and puts its text after `what`; later entries
// stay queued. With an empty queue the code is 0 and the message still gets a text for it.
[[noreturn]] void fail(const char* what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string("test CA: ") + what + ": " + text);
}

// Hands a non-null pointer straight back, so a call that creates an object can be checked inside
// the constructor of its owner. An int argument picks the plain overload below instead, which
// tests a status code.
template <typename T>
T check(T p, const char* what) {
    if (!p) fail(what);
    return p;
}

// Negative codes count as failures too, and any positive value passes, because X509_sign returns
// the signature's length rather than 1.
void check(int rc, const char* what) {
    if (rc <= 0) fail(what);
}

Key new_key() { return Key(check(EVP_EC_gen("P-256"), "key"), EVP_PKEY_free); }

// The memory still belongs to the BIO, so the bytes are copied out before the caller's BIO is
// freed.
std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem(X509* cert) {
    Bio bio(check(BIO_new(BIO_s_mem()), "bio"), BIO_free);
    check(PEM_write_bio_X509(bio.get(), cert), "write certificate");
    return drain(bio.get());
}

std::string pem(EVP_PKEY* key) {
    Bio bio(check(BIO_new(BIO_s_mem()), "bio"), BIO_free);
    // With no cipher and no passphrase the key is written unencrypted, which lets read_key load it
    // again without a prompt.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
    return drain(bio.get());
}

// The BIO reads `text` in place without copying it, so the string must outlive the returned BIO.
Bio reader(const std::string& text) {
    return Bio(check(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), "bio"), BIO_free);
}

Cert read_cert(const std::string& text) {
    auto bio = reader(text);
    return Cert(check(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), "read certificate"), X509_free);
}

Key read_key(const std::string& text) {
    auto bio = reader(text);
    return Key(check(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), "read key"), EVP_PKEY_free);
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's key, "keyid" from the issuer's key identifier. A self-signed certificate is passed as
// both.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()), "extension");
    // X509_add_ext stores a copy, so `ext` is freed here in either case; `rc` is checked only
    // afterwards, so that a throw does not leak it.
    int rc = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    check(rc, "add extension");
}

// A certificate for `key` named `cn`, unsigned; self-issued when `issuer` is null.
Cert new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
    Cert cert(check(X509_new(), "certificate"), X509_free);
    X509* c = cert.get();
    check(X509_set_version(c, X509_VERSION_3), "version");
    // Random serials: two certificates of one CA must never share one.
    std::uint64_t serial = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial), "serial");
    // The shift clears the top bit, so a serial of all ones becomes 0x7FFFFFFFFFFFFFFF and still
    // encodes as a positive integer in 8 bytes.
    check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), serial >> 1), "serial");
    // Starting an hour in the past tolerates a peer whose clock runs slightly behind. The call
    // returns a pointer, turned into 1 or 0 for the status check.
    check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) ? 1 : 0, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600) ? 1 : 0, "not after");
    check(X509_set_pubkey(c, key), "public key");
    X509_NAME* name = X509_get_subject_name(c);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                     -1, 0),
          "subject");
    // Must equal the CA's subject, since verifiers find the issuer by this name.
    check(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name), "issuer");
    return cert;
}

}  // namespace

TestCa::TestCa(std::string common_name) {
    auto key = new_key();
    auto cert = new_cert(key.get(), common_name, nullptr);
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue() depends on this identifier: its "keyid:always" fails when the CA certificate carries
    // none.
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the extensions; one added later would
    // invalidate it.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()), "sign");
    self_ = TlsIdentity{pem(cert.get()), pem(key.get())};
}

// The CA is parsed again from its PEM on each call, so the object holds only strings. Every
// certificate gets a new key, and the first name also becomes its common name.
TlsIdentity TestCa::issue(const std::vector<std::string>& names) const {
    if (names.empty()) throw std::invalid_argument("test CA: a server certificate needs a name");
    auto ca_cert = read_cert(self_.certificate_pem);
    auto ca_key = read_key(self_.key_pem);
    auto key = new_key();
    auto cert = new_cert(key.get(), names.front(), ca_cert.get());
    std::string san;
    for (const auto& n : names) {
        boost::system::error_code ec;
        boost::asio::ip::make_address(n, ec);
        san += (san.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
    }
    add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
    add_ext(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()), "sign");
    return TlsIdentity{pem(cert.get()), pem(key.get())};
}

void TestCa::write_pem(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << self_.certificate_pem;
    // Closing flushes the buffer, so a write that fails only at this point is still seen by the
    // check below.
    out.close();
    if (!out) throw std::runtime_error("test CA: cannot write " + file.string());
}

}  // namespace vc_test
