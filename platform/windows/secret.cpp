#include "platform/secret.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/windows/win_util.h"

#include <dpapi.h>

// Windows: the password is protected with the system's data protection for the current user
// (DPAPI). The key lives with the user's profile and never in a file of ours; a field made on
// one account does not open on another. The field is "dpapi1:" followed by the base64 form of
// the protected blob. An "enc1:" field (made by the Linux layer with its key file) counts as a
// protected value here too, so it is never sent as a password, but it cannot be opened.

namespace zarvo {

namespace {

constexpr std::string_view kDpapiPrefix = "dpapi1:";

// Binds the blobs to this program: another program of the same user that calls the data
// protection without these bytes cannot open them.
constexpr char kEntropy[] = "zarvo-infrakit password";

DATA_BLOB entropy_blob() {
  DATA_BLOB b;
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy));
  b.cbData = static_cast<DWORD>(sizeof kEntropy - 1);
  return b;
}

// Frees a blob handed out by the data protection calls, wiping it first.
struct LocalBlob {
  DATA_BLOB blob{0, nullptr};
  ~LocalBlob() {
    if (blob.pbData) {
      ::SecureZeroMemory(blob.pbData, blob.cbData);
      ::LocalFree(blob.pbData);
    }
  }
};

}  // namespace

std::filesystem::path secret_key_file() {
  // No key file is used on Windows; this is where one would stand, in the roaming profile.
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(L"APPDATA", buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) throw SecretError("APPDATA is not set: no place for the key file");
  return std::filesystem::path(std::wstring(buf, n)) / L"zarvo-infrakit" / L"key";
}

bool is_protected_secret(std::string_view field) {
  return field.starts_with(kDpapiPrefix) || field.starts_with(kProtectedPrefix);
}

std::string protect_secret(std::string_view plain) {
  if (sodium_init() < 0) throw SecretError("the cryptography library cannot be initialised");
  DATA_BLOB in;
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()));
  in.cbData = static_cast<DWORD>(plain.size());
  DATA_BLOB entropy = entropy_blob();
  LocalBlob out;
  if (!::CryptProtectData(&in, L"zarvo-infrakit", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    throw SecretError("the password cannot be protected: " + win::error_text(::GetLastError()));

  std::string text(sodium_base64_encoded_len(out.blob.cbData, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), out.blob.pbData, out.blob.cbData, sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return std::string(kDpapiPrefix) + text;
}

std::string unprotect_secret(std::string_view field) {
  if (field.starts_with(kProtectedPrefix))
    throw SecretError("the protected value was made on another system (an \"enc1:\" field) and cannot be read here");
  if (!field.starts_with(kDpapiPrefix)) throw SecretError("the value is not in the protected form");
  if (sodium_init() < 0) throw SecretError("the cryptography library cannot be initialised");
  field.remove_prefix(kDpapiPrefix.size());
  if (field.empty()) throw SecretError("the protected value is damaged");

  std::vector<unsigned char> blob(field.size());
  std::size_t len = 0;
  if (sodium_base642bin(blob.data(), blob.size(), field.data(), field.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len == 0)
    throw SecretError("the protected value is damaged");

  DATA_BLOB in;
  in.pbData = blob.data();
  in.cbData = static_cast<DWORD>(len);
  DATA_BLOB entropy = entropy_blob();
  LocalBlob out;
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    throw SecretError("the protected value does not open for this user (made by another account or program, or "
                      "damaged): " + win::error_text(::GetLastError()));
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace zarvo
