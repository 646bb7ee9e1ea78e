/*
 * Provides a self-signed CA certificate and a server certificate signed by it, both on P-256 keys,
 * as files in a directory. A set already there is reused if it passes the checks; otherwise a new
 * one is built in memory and then written out. The CA's private key is not saved, so no further
 * certificate can be issued under an existing CA: a new set replaces all three files, and clients
 * have to load the new ca.pem. OpenSSL objects and files are mostly held by smart pointers, which
 * release them when a step throws.
 */
#include "tls_certs.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zarvo::fake {
namespace {

namespace fs = std::filesystem;

struct FileCloser { void operator()(FILE* f) const { if (f) std::fclose(f); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using FilePtr = std::unique_ptr<FILE, FileCloser>;
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

[[noreturn]] void fail(const std::string& what) {
  // Takes the oldest error in OpenSSL's queue as the cause; with an empty queue the message stands
  // alone.
  unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  throw std::runtime_error("fake-infrakit TLS: " + what + (e ? std::string(": ") + buf : ""));
}

KeyPtr new_key() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) fail("cannot generate a key");
  return k;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) fail(std::string("cannot build extension ") + OBJ_nid2sn(nid));
  // X509_add_ext stores a copy, so the local extension still has to be freed; -1 appends it at the
  // end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr: self-signed CA.
CertPtr new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  X509* x = cert.get();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  BIGNUM* serial = BN_new();
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
  BN_free(serial);
  // Validity starts a day ago, so a client whose clock is a few hours behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600L);
  X509_gmtime_adj(X509_getm_notAfter(x), 825 * 24 * 3600L);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fake-infrakit test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  const bool ca = issuer == nullptr;
  add_ext(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, &ctx, NID_key_usage,
          ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  // The hash is taken from the public key set above. It must precede the authority identifier: a
  // self-signed CA is its own issuer, and "keyid:always" fails if the issuer has no subject key
  // identifier yet.
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!ca) {
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_ext(x, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers all fields and extensions. Without an issuer
  // key the certificate is signed with its own.
  if (!X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256())) fail("cannot sign");
  return cert;
}

template <class Write>
void write_atomically(const fs::path& target, bool secret, Write write) {
  fs::path tmp = target;
  tmp += ".tmp";
  {
    FilePtr f(std::fopen(tmp.string().c_str(), "wb"));
    if (!f) throw std::runtime_error("fake-infrakit TLS: cannot write " + tmp.string());
    std::error_code ec;
    // Access is narrowed before the first byte of the key is written.
    if (secret) fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (!write(f.get()) || std::fflush(f.get()) != 0) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, target);
}

CertPtr read_cert(const fs::path& p) {
  FilePtr f(std::fopen(p.string().c_str(), "rb"));
  if (!f) return nullptr;
  return CertPtr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

KeyPtr read_key(const fs::path& p) {
  FilePtr f(std::fopen(p.string().c_str(), "rb"));
  if (!f) return nullptr;
  return KeyPtr(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

bool existing_set_is_valid(const TlsFiles& files) {
  CertPtr ca = read_cert(files.ca_pem);
  CertPtr server = read_cert(files.server_pem);
  KeyPtr key = read_key(files.server_key);
  // The set counts only if the CA's key verifies the server certificate, the private key belongs
  // to that certificate, and it has not expired.
  bool ok = ca && server && key && X509_verify(server.get(), X509_get0_pubkey(ca.get())) == 1 &&
            X509_check_private_key(server.get(), key.get()) == 1 &&
            X509_cmp_current_time(X509_get0_notAfter(server.get())) > 0;
  // Failed reads and checks leave entries in OpenSSL's queue, which a later `fail` would report as
  // its own cause.
  ERR_clear_error();
  return ok;
}

}  // namespace

TlsFiles ensure_tls_files(const std::string& dir) {
  fs::path d(dir);
  std::error_code ec;
  fs::create_directories(d, ec);
  if (ec) throw std::runtime_error("fake-infrakit TLS: cannot create " + dir + ": " + ec.message());
  TlsFiles files{(d / "ca.pem").string(), (d / "server.pem").string(), (d / "server.key").string()};
  if (existing_set_is_valid(files)) return files;

  KeyPtr ca_key = new_key();
  CertPtr ca = new_cert(ca_key.get(), "fake-infrakit test CA", nullptr, nullptr);
  KeyPtr server_key = new_key();
  CertPtr server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get());

  // An interruption between these writes leaves a mixed set that the next call rejects and
  // replaces: a new key does not fit an old server.pem, and a new server.pem does not verify
  // against an old ca.pem.
  write_atomically(files.server_key, true, [&](FILE* f) {
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  write_atomically(files.server_pem, false,
                   [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
  write_atomically(files.ca_pem, false, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  return files;
}

}  // namespace zarvo::fake
