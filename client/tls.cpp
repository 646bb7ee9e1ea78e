/*
 * Chooses where the system's root certificates come from and writes them, with the source bundle
 * and an optional extra certificate, into one PEM file. fix_ssl() tries the system store, then a
 * certificate file, then a hashed directory, and the SslFix it returns tells build_ca_bundle()
 * what to append. Failures to read a part are mostly recorded in the result instead of thrown, so
 * a bundle is still written from what could be read. ca_bundle_in_use() and log_extra_cert()
 * interpret that result and therefore come after the build.
 */
#include "client/tls.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <set>
#include <system_error>
#include <vector>

#include <openssl/x509.h>

#include "platform/replace_file.h"
#include "log/logger.h"

namespace zarvo {

namespace {

std::filesystem::path env_or(const char* env_name, const char* fallback) {
  const char* v = std::getenv(env_name);
  // A variable that is set but empty counts as unset. A null fallback gives an empty path, which
  // the searches below take as nothing to look at.
  if (v && *v) return v;
  return fallback ? fallback : "";
}

// OpenSSL looks certificates up by subject hash: "<8 hex digits>.<n>".
bool is_hash_name(const std::string& name) {
  // Ten characters are the least possible: eight hex digits, the point and one digit. "0a1b2c3d.0"
  // passes, while "0a1b2c3d.r0", the form used for revocation lists, fails at the "r".
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  for (std::size_t i = 9; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// The certificate files of a hashed directory, each once (the hash names are links to them).
std::vector<std::filesystem::path> hashed_cert_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::set<std::filesystem::path> seen;
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return files;
  // The error_code forms keep an unreadable directory from throwing; an error on the way ends the
  // walk with the files found so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!is_hash_name(it->path().filename().string()) || !std::filesystem::is_regular_file(it->path(), fec))
      continue;
    auto real = std::filesystem::canonical(it->path(), fec);
    // Compared by canonical path, so two hash links to one file add it once; a dangling link is
    // passed over.
    if (fec || !seen.insert(real).second) continue;
    files.push_back(real);
  }
  // Directory order is unspecified; sorting gives the bundle the same order on each run.
  std::sort(files.begin(), files.end());
  return files;
}

// Reads a whole file; throws std::runtime_error with the file's name and the reason.
std::string read_text(const std::filesystem::path& p) {
  std::error_code ec;
  // Some platforms let a stream open a folder and fail only on reading, so folders are refused
  // here with a clear reason.
  if (std::filesystem::is_directory(p, ec)) throw std::runtime_error("cannot read " + p.string() + ": is a folder");
  // Cleared so that the message below cannot show an error left by an earlier call.
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string() + ": " + std::generic_category().message(errno));
  std::ostringstream ss;
  // An empty file sets the fail bit of ss, not of in, so it gives an empty text and no exception.
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + p.string());
  return ss.str();
}

bool holds_certificate(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return false;
  try {
    // Only this PEM header counts: a binary DER file or one holding just a private key is not
    // taken as a source of roots.
    return read_text(file).find("-----BEGIN CERTIFICATE-----") != std::string::npos;
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  // Compares the files themselves, so a link and its target are the same. An error, such as an
  // empty or missing path, counts as different.
  bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace

const char* mechanism_name(SslMechanism m) {
  switch (m) {
    case SslMechanism::WindowsRootStore: return "windows-root-store";
    case SslMechanism::SystemCaFile: return "system-ca-file";
    case SslMechanism::SystemCaDir: return "system-ca-dir";
    case SslMechanism::BundleOnly: return "";
  }
  return "";
}

std::filesystem::path system_ca_dir() {
  // The environment variable wins on every platform. OpenSSL's built-in default is used only where
  // there is no system root store.
  return env_or(X509_get_default_cert_dir_env(), system_has_root_store() ? nullptr : X509_get_default_cert_dir());
}

std::filesystem::path system_ca_file() {
  return env_or(X509_get_default_cert_file_env(), system_has_root_store() ? nullptr : X509_get_default_cert_file());
}

SslFix fix_ssl(const RootCertificates& roots, const std::filesystem::path& file, const std::filesystem::path& dir) {
  SslFix fix;
  // A read error does not rule the store out: the certificates that were obtained before it are
  // still used below.
  if (roots.store && !roots.error.empty())
    log_window(Level::Warning, "The system certificate store could not be read: " + roots.error);
  if (roots.store && !roots.der.empty()) {
    fix.mechanism = SslMechanism::WindowsRootStore;
    fix.pem = roots.pem();
  } else if (holds_certificate(file)) {
    fix = {SslMechanism::SystemCaFile, file, ""};
  } else {
    // One file with a certificate is enough to choose the directory. The whole directory is
    // recorded, and build_ca_bundle() lists it again to add its files.
    for (const auto& f : hashed_cert_files(dir)) {
      if (holds_certificate(f)) {
        fix = {SslMechanism::SystemCaDir, dir, ""};
        break;
      }
    }
  }
  if (fix.mechanism == SslMechanism::BundleOnly) {
    log_window(Level::Warning, "No SSL fix found, only the CA bundle file is used.");
    log_window(Level::Info, "Only the CA bundle file is used.");
  } else {
    log_window(Level::Info, std::string(mechanism_name(fix.mechanism)) + " OK");
  }
  return fix;
}

SslFix fix_ssl(const std::filesystem::path& file, const std::filesystem::path& dir) {
  return fix_ssl(RootCertificates{}, file, dir);
}

SslFix fix_ssl() { return fix_ssl(system_root_certificates(), system_ca_file(), system_ca_dir()); }

CaBundleResult build_ca_bundle(const std::filesystem::path& source, const std::filesystem::path& target,
                               const SslFix& fix, const std::filesystem::path& extra_cert) {
  CaBundleResult result;
  std::string text;
  try {
    if (!source.empty()) text = read_text(source);
  } catch (const std::exception& e) {
    // Kept without stopping, so the result can carry an error and still be written, with the
    // system's roots alone.
    result.error = e.what();
  }
  auto add = [&](const std::filesystem::path& p) {
    // The source may itself be the system's file or one in its directory; adding it again would
    // only double its certificates.
    if (same_file(p, source)) return;
    std::string more = read_text(p);
    // Without the line break, an END line and the next BEGIN line would run together and the PEM
    // reader would miss the certificate that follows.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += more;
  };
  if (fix.mechanism == SslMechanism::WindowsRootStore) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += fix.pem;
  }
  try {
    if (fix.mechanism == SslMechanism::SystemCaFile) add(fix.location);
  } catch (const std::exception& e) {
    // An error from the source is the earlier one and stays; this one is recorded only when there
    // is none.
    if (result.error.empty()) result.error = e.what();
  }
  if (fix.mechanism == SslMechanism::SystemCaDir) {
    // A store of a hundred links may hold one broken entry; the others still count.
    for (const auto& f : hashed_cert_files(fix.location)) {
      try {
        add(f);
      } catch (const std::exception&) {
      }
    }
  }

  std::error_code ec;
  // If the path cannot be examined it is treated like an absent file, and the status of the extra
  // certificate is left as it was.
  if (std::filesystem::exists(extra_cert, ec)) {
    try {
      std::string extra = read_text(extra_cert);
      text += "\n\n";
      text += extra;
      result.amazon = CaBundleResult::Extra::Appended;
    } catch (const std::exception& e) {
      result.amazon = CaBundleResult::Extra::Failed;
      result.amazon_error = e.what();
    }
  }

  try {
    // The bundle is read by the TLS layer only; 0644 is what it always got.
    replace_file(target, text, 0644);
    result.written = true;
  } catch (const std::exception& e) {
    // A read error may already be there; the write error is joined to it so that both reach the
    // caller.
    if (!result.error.empty()) result.error += "; ";
    result.error += e.what();
    // Appending only changed the text in memory. As that text never became the bundle, the success
    // is taken back; an earlier read failure keeps its own reason.
    if (result.amazon == CaBundleResult::Extra::Appended) {
      result.amazon = CaBundleResult::Extra::Failed;
      result.amazon_error = e.what();
    }
  }
  return result;
}

std::filesystem::path ca_bundle_in_use(const CaBundleResult& result, const std::filesystem::path& bundle,
                                       const std::filesystem::path& source) {
  // After a failed write the source is used even if a bundle from an earlier run exists, since
  // that one may not match the current roots.
  return result.written ? bundle : source;
}

void log_extra_cert(const CaBundleResult& result) {
  switch (result.amazon) {
    case CaBundleResult::Extra::Missing:
      // The extra certificate is optional: without it the bundle holds the system roots only.
      log_window(Level::Info, "No amazon_cert.pem in the working folder: no extra certificate is added (it is optional).");
      break;
    case CaBundleResult::Extra::Appended:
      log_window(Level::Info, "Amazon certificate was saved to local storage.");
      break;
    case CaBundleResult::Extra::Failed:
      log_window(Level::Error, "Can't write to storage': " + result.amazon_error + ". Check the writing rights.");
      break;
  }
}

void check_root_certificate(const std::filesystem::path& root_ca, const std::string& download_url) {
  std::error_code ec;
  // Tests presence only, and an error while looking counts as missing. The outcome is only logged,
  // so the caller carries on either way.
  if (std::filesystem::exists(root_ca, ec)) {
    log_window(Level::Info, "AmazonRootCA1 SSL certificate loaded successfully.");
  } else {
    log_window(Level::Warning, "MISSING AmazonRootCA1.pem - download from: " + download_url);
  }
}

}  // namespace zarvo
