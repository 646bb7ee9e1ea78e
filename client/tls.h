// TLS trust of the agent: how the platform's system certificate store enters the checks
// (fix_ssl) and the agent's own CA bundle file, built anew at every start.
//
// The HTTP layer trusts nothing but the files it is given, and the blocking client is given
// the bundle alone (Settings::ca_bundle). So the system store enters through the bundle: it is
// the base bundle, then the system store that fix_ssl() found when that is not the base file
// itself, then "amazon_cert.pem" after two line breaks. Every change replaces the whole file
// in one step (temporary file in the same folder, then rename), so a reader never sees half a
// bundle and a failed build leaves the previous one whole.
#pragma once

#include <filesystem>
#include <string>

#include "platform/cert_store.h"

namespace zarvo {

// The ways of bringing the platform's system certificate store into the checks, in the order
// fix_ssl() tries them, and the fall-back. Linux has the file and the directory; Windows has
// its root store, then the file or directory that SSL_CERT_FILE or SSL_CERT_DIR names.
enum class SslMechanism {
  WindowsRootStore,  // the roots of the system's own store ("windows-root-store")
  SystemCaFile,      // OpenSSL's system certificate file ("system-ca-file")
  SystemCaDir,       // the certificates of OpenSSL's hashed certificate directory ("system-ca-dir")
  BundleOnly,        // none: only the CA bundle file
};

struct SslFix {
  SslMechanism mechanism = SslMechanism::BundleOnly;
  std::filesystem::path location;  // the directory or file in use; empty for the others
  std::string pem;                 // WindowsRootStore: the store's roots as PEM text
};

// "windows-root-store", "system-ca-file", "system-ca-dir", "" for BundleOnly.
const char* mechanism_name(SslMechanism m);

// OpenSSL's system store locations (SSL_CERT_DIR and SSL_CERT_FILE override them). On a system
// that keeps its roots in a store of its own (Windows) only the variables name one: the
// library's built-in locations are folders of the machine it was built on.
std::filesystem::path system_ca_dir();
std::filesystem::path system_ca_file();

// Tries the system's root store `roots` (when it has one and it holds a certificate), the
// certificate file `file`, then the hashed directory `dir`, stops at the first that holds at
// least one certificate, and logs the outcome through log_window: INFO "windows-root-store
// OK", INFO "system-ca-file OK", INFO "system-ca-dir OK", or WARNING "No SSL fix found, only
// the CA bundle file is used." then INFO "Only the CA bundle file is used." (a store that
// could not be read says why in a WARNING before).
SslFix fix_ssl(const RootCertificates& roots, const std::filesystem::path& file, const std::filesystem::path& dir);
SslFix fix_ssl(const std::filesystem::path& file, const std::filesystem::path& dir);  // no root store
SslFix fix_ssl();  // with system_root_certificates(), system_ca_file() and system_ca_dir()

// Name of the agent's own bundle in the working folder.
inline constexpr const char* kCaBundleName = "ca_bundle.pem";

// What build_ca_bundle() did.
struct CaBundleResult {
  // Why the base bundle could not be read or the bundle not be written; empty when all went.
  std::string error;
  enum class Extra { Missing, Appended, Failed };
  Extra amazon = Extra::Missing;  // the extra intermediate certificate
  std::string amazon_error;       // why it could not be read or written
  bool written = false;           // the target holds the new bundle
};

// Builds `target` in one step from the base bundle `source` (none when empty), the system
// store of `fix` (skipped where it is `source` itself) and, when `extra_cert` exists, two line breaks and
// the whole text of `extra_cert`. Whatever can be read goes in: an unreadable base or extra
// certificate leaves the rest in place. A target that cannot be written keeps its old
// content. Logs nothing.
//
// The extra certificate goes in here rather than after the reachability probe so that the
// probe already verifies against the complete bundle; log_extra_cert() reports it at its
// place in the start-up log.
CaBundleResult build_ca_bundle(const std::filesystem::path& source, const std::filesystem::path& target,
                               const SslFix& fix, const std::filesystem::path& extra_cert);

// The bundle the blocking calls verify against: `bundle` when the build wrote it, else the
// base bundle `source` (a working folder that takes no file must not fail every call).
std::filesystem::path ca_bundle_in_use(const CaBundleResult& result, const std::filesystem::path& bundle,
                                       const std::filesystem::path& source);

// The extra certificate's line: INFO "Amazon certificate was saved to local storage.",
// ERROR "Can't write to storage': " + failure + ". Check the writing rights." or, when the
// file does not exist (it is optional), INFO "No amazon_cert.pem in the working folder: ...".
void log_extra_cert(const CaBundleResult& result);

// INFO "AmazonRootCA1 SSL certificate loaded successfully." when `root_ca` exists, else
// WARNING "MISSING AmazonRootCA1.pem - download from: " + `download_url`.
void check_root_certificate(const std::filesystem::path& root_ca, const std::string& download_url);

}  // namespace zarvo
