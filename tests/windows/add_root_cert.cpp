// Puts a certificate into the current user's ROOT store of Windows, or takes it out again:
// the test CA of a Wine prefix, so that the agent trusts it through the system's store alone.
// It writes the user's registry store itself, which the ROOT system store shows (Wine takes no
// deletion through the system store's view).
//
//   add_root_cert.exe FILE            adds the certificate of FILE (PEM or DER)
//   add_root_cert.exe --remove FILE   removes it again (nothing to do when it is not there)
//
// Exit status 0 when done, 1 with a message on standard error otherwise. On a real PC the
// system asks the user before a root enters that store; under Wine it does not.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "add_root_cert: %s (error %lu)\n", what, static_cast<unsigned long>(::GetLastError()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool remove = argc == 3 && std::strcmp(argv[1], "--remove") == 0;
  if (argc != 2 && !remove) {
    std::fprintf(stderr, "usage: add_root_cert [--remove] FILE\n");
    return 2;
  }
  std::ifstream in(argv[argc - 1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "add_root_cert: cannot read %s\n", argv[argc - 1]);
    return 1;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();

  std::vector<BYTE> der;
  if (text.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    DWORD size = 0;
    if (!::CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      return fail("not a PEM certificate");
    der.resize(size);
    if (!::CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
      return fail("not a PEM certificate");
    der.resize(size);
  } else {
    der.assign(text.begin(), text.end());
  }
  PCCERT_CONTEXT cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!cert) return fail("not a certificate");

  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (!store) return fail("cannot open the ROOT store");
  int status = 0;
  if (!remove) {
    if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      status = fail("cannot add the certificate");
  } else {
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (found && !::CertDeleteCertificateFromStore(found)) status = fail("cannot remove the certificate");
  }
  ::CertFreeCertificateContext(cert);
  ::CertCloseStore(store, 0);
  return status;
}
