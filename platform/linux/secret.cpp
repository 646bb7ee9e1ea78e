/*
 * Encrypts texts with libsodium's secretbox under a random key kept in a per-user file, and
 * decrypts them again. protect_secret() creates the key on first use, while unprotect_secret()
 * only reads it, since a new key could not open an old value. A protected value is
 * kProtectedPrefix followed by the base64 of nonce, authentication tag and ciphertext, in that
 * order. Both directions call init_sodium() first and hold the key in a Key, which wipes itself on
 * return and on a throw.
 */
#include "platform/secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace zarvo {

namespace {

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;

std::string errno_text(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " '" + path.string() + "': " + std::strerror(err);
}

void init_sodium() {
  // sodium_init() returns 1 when the library is already set up, so calling this before each
  // operation is fine and only a negative result is a failure.
  if (sodium_init() < 0) throw SecretError("the cryptography library cannot be initialised");
}

// Zeroes the key when it goes out of scope.
struct Key {
  unsigned char bytes[kKeySize];
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

// Reads the key; false when the file does not exist. Throws SecretError on any other fault.
bool read_key(const std::filesystem::path& file, Key& key) {
  // With O_NOFOLLOW a symbolic link at the last path component makes open() fail with ELOOP, which
  // ends in a SecretError and not in "no key yet".
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw SecretError(errno_text("cannot open the key file", file, errno));
  }
  // One byte larger than a key, so that a file that is too long shows. With 32-byte keys, a
  // 40-byte file stops the loop at 33 bytes and fails the size check.
  unsigned char buf[kKeySize + 1];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw SecretError(errno_text("cannot read the key file", file, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf) break;
  }
  ::close(fd);
  if (got != kKeySize) {
    sodium_memzero(buf, sizeof buf);
    throw SecretError("the key file '" + file.string() + "' is damaged (it must hold exactly " +
                      std::to_string(kKeySize) + " bytes)");
  }
  std::memcpy(key.bytes, buf, kKeySize);
  // The stack copy must be wiped as well; a plain memset here could be optimised away.
  sodium_memzero(buf, sizeof buf);
  return true;
}

// Creates the missing folders from the top down by recursing into the parent first. The recursion
// ends at an empty path or at a folder that exists, whose mode is left as it is; only new folders
// get 0700.
void make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw SecretError("'" + dir.string() + "' is not a folder");
    return;
  }
  make_private_dirs(dir.parent_path());
  // EEXIST is accepted because another process may create the folder between the stat() and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw SecretError(errno_text("cannot create the folder", dir, errno));
}

// Writes a new random key beside `file` and links it into place. When another process made
// the key meanwhile, its key wins and is read instead, so two first saves agree on one key.
void create_key(const std::filesystem::path& file, Key& key) {
  make_private_dirs(file.parent_path());
  std::random_device rd;
  std::filesystem::path tmp = file;
  tmp += ".tmp-" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw SecretError(errno_text("cannot create the key file", tmp, errno));
  randombytes_buf(key.bytes, kKeySize);
  // The key is flushed to disk before it gets its final name, so that name does not lead to a
  // half-written key. A short write counts as a failure.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key.bytes, kKeySize) == static_cast<ssize_t>(kKeySize) &&
            ::fsync(fd) == 0;
  int err = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    throw SecretError(errno_text("cannot write the key file", tmp, err));
  }
  // link() fails with EEXIST when the name is taken. rename() would replace the other process's
  // key, and values already protected with it could no longer be opened.
  int linked = ::link(tmp.c_str(), file.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    // read_key() overwrites the random bytes in `key` with the winner's. If that file has vanished
    // again it returns false and the error below is thrown.
    if (err == EEXIST && read_key(file, key)) return;
    throw SecretError(errno_text("cannot create the key file", file, err));
  }
}

}  // namespace

std::filesystem::path secret_key_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // An empty or relative XDG_CONFIG_HOME counts as unset. With HOME=/home/u the result is then
  // /home/u/.config/zarvo-infrakit/key.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw SecretError("neither XDG_CONFIG_HOME nor HOME is set: no place for the key file");
    base = std::filesystem::path(home) / ".config";
  }
  return base / "zarvo-infrakit" / "key";
}

// Looks at the prefix only; whether the rest decodes and opens is found out by unprotect_secret().
bool is_protected_secret(std::string_view field) { return field.starts_with(kProtectedPrefix); }

std::string protect_secret(std::string_view plain) {
  init_sodium();
  const auto file = secret_key_file();
  Key key;
  if (!read_key(file, key)) create_key(file, key);

  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  unsigned char* nonce = box.data();
  // secretbox needs a different nonce for each message under one key. As a result, protecting the
  // same text twice gives two different values.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key.bytes);

  // The encoded length includes the terminating zero, which the resize below drops. A 10-byte text
  // makes a box of 24 + 16 + 10 = 50 bytes, so 69 is reserved and 68 characters remain.
  std::string text(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return std::string(kProtectedPrefix) + text;
}

std::string unprotect_secret(std::string_view field) {
  if (!is_protected_secret(field)) throw SecretError("the value is not in the protected form");
  init_sodium();
  field.remove_prefix(kProtectedPrefix.size());
  // Nothing after the prefix: there is no buffer to decode into (and nothing to decode).
  if (field.empty()) throw SecretError("the protected value is damaged");

  // Base64 decodes to fewer bytes than it has characters, so the text's own length is enough room.
  std::vector<unsigned char> box(field.size());
  std::size_t len = 0;
  // With no end pointer given, characters left over after the base64 make the call fail. The
  // minimum length keeps the two subtractions below from wrapping; a box of exactly that length
  // holds an empty text.
  if (sodium_base642bin(box.data(), box.size(), field.data(), field.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    throw SecretError("the protected value is damaged");

  const auto file = secret_key_file();
  Key key;
  if (!read_key(file, key))
    throw SecretError("the key file '" + file.string() + "' is missing, so the protected value cannot be read");

  const unsigned char* nonce = box.data();
  const unsigned char* cipher = box.data() + crypto_secretbox_NONCEBYTES;
  std::size_t cipher_len = len - crypto_secretbox_NONCEBYTES;
  std::string plain(cipher_len - crypto_secretbox_MACBYTES, '\0');
  // The tag is checked before anything is decrypted, and a failure cannot tell a wrong key from
  // altered data.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), cipher, cipher_len, nonce,
                                 key.bytes) != 0)
    throw SecretError("the protected value does not open with the key in '" + file.string() +
                      "' (made with another key, or damaged)");
  return plain;
}

}  // namespace zarvo
