// The trust anchors the operating system keeps in a certificate store of its own.
//
// Windows keeps them in CryptoAPI's ROOT system store (the current user's view, which holds
// the machine's roots as well); that store is what its own TLS trusts, and a Windows PC has no
// certificate file to read instead. Only the roots count: the intermediates of the CA store
// are no trust anchors. A root that the store allows for other purposes only (its enhanced key
// usage property names no server authentication) is left out.
//
// Linux has no such store: its roots are OpenSSL's default file and hashed directory
// (SSL_CERT_FILE and SSL_CERT_DIR), which the client reads as files. There the answer says
// that no store exists.
#pragma once

#include <string>
#include <vector>

namespace zarvo {

struct RootCertificates {
  bool store = false;            // the system has a store of its own (Windows)
  std::vector<std::string> der;  // the certificates, DER encoded, in the store's order
  std::string error;             // why the store could not be read; empty when it was

  // Every certificate as PEM text ("-----BEGIN CERTIFICATE-----" blocks, LF line ends).
  std::string pem() const;
};

// Whether the system keeps its roots in a store of its own (Windows) rather than in files.
bool system_has_root_store();

// Reads the system's root store anew at every call (an administrator may add a root while the
// agent runs).
RootCertificates system_root_certificates();

// One DER certificate as a PEM block.
std::string pem_certificate(const std::string& der);

}  // namespace zarvo
