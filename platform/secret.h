// Protection of a secret at rest with a key that belongs to the current user.
//
// A protected value is text without ";" or line breaks: "enc1:" followed by the base64 form
// of nonce and ciphertext. The key is 32 random bytes in the per-user key file, made on the
// first protect_secret() with mode 0600 inside a folder of mode 0700. Whoever can read that
// file can read the secret: the protection keeps the password out of a settings file that is
// copied, shown or sent along with a log, not away from the user's own account.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo {

inline constexpr std::string_view kProtectedPrefix = "enc1:";

// A secret that cannot be protected or unprotected; the text says why (never the secret).
struct SecretError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The per-user key file: $XDG_CONFIG_HOME/zarvo-infrakit/key, or ~/.config/zarvo-infrakit/key
// when XDG_CONFIG_HOME is unset or not absolute. Read anew at every call.
std::filesystem::path secret_key_file();

// True when `field` is in the protected form (starts with "enc1:").
bool is_protected_secret(std::string_view field);

// Protects `plain`, creating the key file when it is missing. Throws SecretError.
std::string protect_secret(std::string_view plain);

// The plain text of a protected field. Throws SecretError when the key file is missing or
// unreadable, or the field was not made with this key, or was damaged.
std::string unprotect_secret(std::string_view field);

}  // namespace zarvo
