/*
 * Encodes DER certificates as PEM text, one BEGIN/END block each, and joins the blocks in stored
 * order.
 */
#include "platform/cert_store.h"

namespace zarvo {

std::string pem_certificate(const std::string& der) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  b64.reserve((der.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < der.size(); i += 3) {
    const std::size_t n = der.size() - i < 3 ? der.size() - i : 3;
    // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite its
    // neighbours' bits.
    unsigned v = static_cast<unsigned char>(der[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(der[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(der[i + 2]);
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    // One leftover byte ends in "==", two in "=": 4 bytes give 8 characters.
    b64 += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    b64 += n > 2 ? kAlphabet[v & 63] : '=';
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // The last line may be shorter; empty input gives none.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    pem += b64.substr(i, 64);
    pem += '\n';
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

// With no certificates the result is empty.
std::string RootCertificates::pem() const {
  std::string text;
  for (const auto& d : der) text += pem_certificate(d);
  return text;
}

}  // namespace zarvo
