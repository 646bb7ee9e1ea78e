#include "platform/cert_store.h"

#include "platform/windows/win_util.h"

#include <wincrypt.h>

#include <vector>

namespace zarvo {

namespace {

// False for a root whose enhanced key usage property allows other purposes but not server
// authentication (or none at all: a root disabled in the store). No property: every purpose,
// which the call tells by an empty list with CRYPT_E_NOT_FOUND as the last error (an empty
// list with no error is a root allowed for nothing).
bool allowed_for_servers(PCCERT_CONTEXT cert) {
  const DWORD all_uses = static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(cert, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size))
    return ::GetLastError() == all_uses;
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
  ::SetLastError(0);
  if (!::CertGetEnhancedKeyUsage(cert, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, usage, &size))
    return ::GetLastError() == all_uses;
  if (usage->cUsageIdentifier == 0) return ::GetLastError() == all_uses;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  return false;
}

}  // namespace

bool system_has_root_store() { return true; }

RootCertificates system_root_certificates() {
  RootCertificates roots;
  roots.store = true;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store) {
    roots.error = "cannot open the ROOT certificate store: " + win::error_message(::GetLastError());
    return roots;
  }
  for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert;
       cert = ::CertEnumCertificatesInStore(store, cert)) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0 || !allowed_for_servers(cert)) continue;
    roots.der.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return roots;
}

}  // namespace zarvo
