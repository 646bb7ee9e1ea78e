// The system's root store (platform/cert_store.h) on Windows: the ROOT store with the roots
// allowed for server authentication. (Linux has no such store; its roots are files.)
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cert_store.h"
#include "support/files.h"

namespace zarvo {
namespace {

#ifdef _WIN32
bool listed(const std::string& der) {
  const RootCertificates roots = system_root_certificates();
  EXPECT_TRUE(roots.store);
  EXPECT_EQ(roots.error, "");
  return std::find(roots.der.begin(), roots.der.end(), der) != roots.der.end();
}

// The current user's registry store, where a root can be added, limited and removed.
HCERTSTORE user_roots() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
}

// Runs `change` on the store's context of `der` (the change is written when the store closes).
template <class F>
void with_root(const std::string& der, F change) {
  HCERTSTORE store = user_roots();
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT mine = ::CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                       static_cast<DWORD>(der.size()));
  ASSERT_NE(mine, nullptr);
  PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr);
  change(store, mine, found);
  ::CertFreeCertificateContext(mine);
  ::CertCloseStore(store, 0);
}

std::string der_of_pem_file(const std::filesystem::path& file) {
  const std::string pem = test::slurp(file);
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return "";
  std::string der(size, '\0');
  ::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                         nullptr, nullptr);
  der.resize(size);
  return der;
}

// A root added to the store is listed, as PEM too; limited to code signing it is not; allowed
// for server authentication again it is; removed it is gone.
TEST(RootStoreTest, TheRootsAllowedForServersAreListed) {
  ASSERT_TRUE(system_has_root_store());
  const std::string der = der_of_pem_file(std::filesystem::path(ZARVO_SOURCE_DIR) / "tests/e2e/fixtures/extra.pem");
  ASSERT_FALSE(der.empty());
  with_root(der, [](HCERTSTORE, PCCERT_CONTEXT, PCCERT_CONTEXT found) {
    if (found) ::CertDeleteCertificateFromStore(found);
  });
  ASSERT_FALSE(listed(der));

  with_root(der, [](HCERTSTORE store, PCCERT_CONTEXT mine, PCCERT_CONTEXT) {
    EXPECT_TRUE(::CertAddCertificateContextToStore(store, mine, CERT_STORE_ADD_NEW, nullptr));
  });
  EXPECT_TRUE(listed(der));
  EXPECT_NE(system_root_certificates().pem().find(test::slurp(std::filesystem::path(ZARVO_SOURCE_DIR) /
                                                              "tests/e2e/fixtures/extra.pem")),
            std::string::npos);

  auto limit_to = [&der](const char* oid) {
    // The root leaves the store and goes in again with the property (Wine keeps no property
    // set on a root that replaced one in the store).
    with_root(der, [](HCERTSTORE, PCCERT_CONTEXT, PCCERT_CONTEXT found) {
      ASSERT_NE(found, nullptr);
      EXPECT_TRUE(::CertDeleteCertificateFromStore(found));
    });
    with_root(der, [oid](HCERTSTORE store, PCCERT_CONTEXT mine, PCCERT_CONTEXT) {
      PCCERT_CONTEXT stored = nullptr;
      ASSERT_TRUE(::CertAddCertificateContextToStore(store, mine, CERT_STORE_ADD_NEW, &stored));
      LPSTR ids[] = {const_cast<LPSTR>(oid)};
      CERT_ENHKEY_USAGE usage{1, ids};
      EXPECT_TRUE(::CertSetEnhancedKeyUsage(stored, &usage));
      ::CertFreeCertificateContext(stored);
    });
  };
  limit_to(szOID_PKIX_KP_CODE_SIGNING);
  EXPECT_FALSE(listed(der)) << "a root for code signing only";
  limit_to(szOID_PKIX_KP_SERVER_AUTH);
  EXPECT_TRUE(listed(der)) << "a root for server authentication";

  with_root(der, [](HCERTSTORE, PCCERT_CONTEXT, PCCERT_CONTEXT found) {
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(::CertDeleteCertificateFromStore(found));
  });
  EXPECT_FALSE(listed(der));
}
#endif

}  // namespace
}  // namespace zarvo
