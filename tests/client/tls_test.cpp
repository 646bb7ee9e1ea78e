// The trust set-up with a system root store (the Windows form) beside the file and directory
// forms: which mechanism fix_ssl() takes, and what the agent's bundle is built from. The
// store is handed in, so the decisions run on every system.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/http.h"
#include "client/tls.h"
#include "fake_infrakit.h"
#include "platform/cert_store.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

fs::path fixture(const std::string& name) { return fs::path(ZARVO_SOURCE_DIR) / "tests/e2e/fixtures" / name; }

// The DER form of the one certificate of a PEM file.
std::string der_of(const fs::path& pem_file) {
  const std::string pem = slurp(pem_file);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "";
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<const char*>(out), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

TEST(RootStore, ACertificateReadsBackAsTheSamePemBlock) {
  for (const char* name : {"system.pem", "base.pem", "extra.pem"}) {
    const std::string der = der_of(fixture(name));
    ASSERT_FALSE(der.empty()) << name;
    EXPECT_EQ(pem_certificate(der), slurp(fixture(name))) << name;
  }
}

struct FixCase {
  const char* name;
  bool store;          // the system has a store of its own
  bool store_has_cert;
  const char* store_error;
  bool file_has_cert;  // the certificate file holds one (else it is missing)
  SslMechanism expected;
  std::vector<std::string> lines;
};

class FixSsl : public ::testing::TestWithParam<FixCase> {};

TEST_P(FixSsl, TakesTheFirstMechanismThatHoldsACertificate) {
  const FixCase& c = GetParam();
  test::LogCapture log;
  test::TempDir dir;
  const fs::path file = dir.path() / "cert.pem";
  if (c.file_has_cert) fs::copy_file(fixture("system.pem"), file);
  RootCertificates roots;
  roots.store = c.store;
  roots.error = c.store_error;
  if (c.store_has_cert) roots.der.push_back(der_of(fixture("base.pem")));

  const SslFix fix = fix_ssl(roots, file, dir.path() / "no-dir");

  EXPECT_EQ(fix.mechanism, c.expected);
  EXPECT_EQ(log.lines(), c.lines);
  if (c.expected == SslMechanism::WindowsRootStore) {
    EXPECT_EQ(fix.pem, slurp(fixture("base.pem")));
  }
  if (c.expected == SslMechanism::SystemCaFile) {
    EXPECT_EQ(fix.location, file);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixSsl,
    ::testing::Values(
        FixCase{"StoreFirst", true, true, "", true, SslMechanism::WindowsRootStore, {"INFO - windows-root-store OK"}},
        FixCase{"EmptyStoreThenFile", true, false, "", true, SslMechanism::SystemCaFile, {"INFO - system-ca-file OK"}},
        FixCase{"UnreadableStoreSaysWhy", true, false, "cannot open the ROOT certificate store: denied", true,
                SslMechanism::SystemCaFile,
                {"WARNING - The system certificate store could not be read: cannot open the ROOT certificate store: "
                 "denied",
                 "INFO - system-ca-file OK"}},
        FixCase{"NoStoreIsTheFileForm", false, false, "", true, SslMechanism::SystemCaFile, {"INFO - system-ca-file OK"}},
        FixCase{"NothingAtAll", true, false, "", false, SslMechanism::BundleOnly,
                {"WARNING - No SSL fix found, only the CA bundle file is used.",
                 "INFO - Only the CA bundle file is used."}}),
    [](const auto& info) { return std::string(info.param.name); });

// No base bundle (a Windows PC without ZARVO_CA_BUNDLE or SSL_CERT_FILE): the agent's bundle is
// the store's roots and the extra certificate, and nothing counts as a failure.
TEST(CaBundle, WithoutABaseItIsTheStoreAndTheExtraCertificate) {
  test::TempDir dir;
  SslFix fix;
  fix.mechanism = SslMechanism::WindowsRootStore;
  fix.pem = slurp(fixture("base.pem"));
  const fs::path extra = dir.path() / "amazon_cert.pem";
  fs::copy_file(fixture("extra.pem"), extra);

  const CaBundleResult r = build_ca_bundle("", dir.path() / "ca_bundle.pem", fix, extra);

  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.amazon, CaBundleResult::Extra::Appended);
  EXPECT_EQ(slurp(dir.path() / "ca_bundle.pem"), slurp(fixture("base.pem")) + "\n\n" + slurp(fixture("extra.pem")));

  // A base bundle, when one is named, comes first and the store follows it.
  const CaBundleResult with_base = build_ca_bundle(fixture("system.pem"), dir.path() / "ca_bundle.pem", fix, extra);
  EXPECT_EQ(with_base.error, "");
  EXPECT_EQ(slurp(dir.path() / "ca_bundle.pem"),
            slurp(fixture("system.pem")) + slurp(fixture("base.pem")) + "\n\n" + slurp(fixture("extra.pem")));
}

#ifdef _WIN32
// A root of the current user's store for as long as it lives (the registry store itself: Wine
// takes no deletion through the ROOT system store's view). Each change goes through a handle
// of its own, closed at once: Wine writes a store's changes when it is closed.
class StoreRoot {
 public:
  explicit StoreRoot(const std::string& der) : der_(der) {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (!store) return;
    added_ = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes(), size(), CERT_STORE_ADD_NEW, nullptr);
    ::CertCloseStore(store, 0);
  }
  ~StoreRoot() {
    if (!added_) return;
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (!store) return;
    PCCERT_CONTEXT mine = ::CertCreateCertificateContext(X509_ASN_ENCODING, bytes(), size());
    PCCERT_CONTEXT found =
        mine ? ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr) : nullptr;
    if (found) ::CertDeleteCertificateFromStore(found);  // frees the context too
    if (mine) ::CertFreeCertificateContext(mine);
    ::CertCloseStore(store, 0);
  }
  bool added() const { return added_; }

 private:
  const BYTE* bytes() const { return reinterpret_cast<const BYTE*>(der_.data()); }
  DWORD size() const { return static_cast<DWORD>(der_.size()); }
  std::string der_;
  bool added_ = false;
};

// With no certificate file named anywhere, the system store of the clients is the ROOT store
// of Windows: the fake service's CA is trusted exactly while it stands there, and the
// library's built-in file is never what lets a call through.
TEST(WindowsRootStore, TheClientsTrustTheRootStoreAndNothingElse) {
  fake::Server srv;
  unsetenv("SSL_CERT_FILE");
  http::Config net;
  net.service_url = srv.base_url();
  http::Options o = http::Options::agent(net);
  o.trust = {};
  o.trust.system_store = true;
  const http::Request probe = http::get(srv.base_url() + "/v1");
  http::reread_system_store();

  try {
    http::Client(o).perform(probe);
    FAIL() << "the fake's CA was trusted before it was in the store";
  } catch (const http::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }

  {
    const StoreRoot root(der_of(srv.ca_pem_path()));
    ASSERT_TRUE(root.added());
    http::reread_system_store();
    try {
      http::Client(o).perform(probe);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not trusted from the store: " << e.what();
    }
    const SslFix fix = fix_ssl();
    EXPECT_EQ(fix.mechanism, SslMechanism::WindowsRootStore);
    EXPECT_NE(fix.pem.find(pem_certificate(der_of(srv.ca_pem_path()))), std::string::npos);
  }

  http::reread_system_store();
  try {
    http::Client(o).perform(probe);
    FAIL() << "the fake's CA was still trusted after it left the store";
  } catch (const http::TransportError&) {
  }
}
#endif

}  // namespace
}  // namespace zarvo
