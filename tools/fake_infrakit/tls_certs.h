// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost.
#pragma once

#include <string>

namespace zarvo::fake {

struct TlsFiles {
  std::string ca_pem;       // the CA certificate (PEM)
  std::string server_pem;   // the server certificate (PEM)
  std::string server_key;   // the server's private key (PEM, mode 0600)
};

// Reuses "ca.pem", "server.pem" and "server.key" in `dir` when all three load and the server
// certificate was signed by that CA; otherwise makes a new set there (each file written to a
// temporary name and renamed into place). Throws std::runtime_error on failure.
TlsFiles ensure_tls_files(const std::string& dir);

}  // namespace zarvo::fake
