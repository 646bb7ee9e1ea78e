#include "platform/text.h"

#include <memory>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

namespace zarvo {

std::string lower_case_text(const std::string& utf8) {
  std::string out;
  // The root locale keeps the result independent of the user's language: "I" becomes "i" even
  // under Turkish settings.
  icu::UnicodeString::fromUTF8(utf8).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string upper_case_simple(const std::string& utf8) {
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(utf8);
  icu::UnicodeString out;
  for (int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    out.append(u_toupper(c));
    i += U16_LENGTH(c);
  }
  std::string text;
  out.toUTF8String(text);
  return text;
}

std::string nfc_text(const std::string& utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return utf8;
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(utf8);
  if (nfc->isNormalized(in, status) && U_SUCCESS(status)) return utf8;
  // ICU functions return at once when the status passed in already holds a failure, so it is reset
  // before the next call.
  status = U_ZERO_ERROR;
  const icu::UnicodeString normal = nfc->normalize(in, status);
  if (U_FAILURE(status)) return utf8;
  std::string out;
  normal.toUTF8String(out);
  return out;
}

std::optional<std::string> charset_to_utf8(const std::string& bytes, const std::string& charset) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> from(ucnv_open(charset.c_str(), &err), &ucnv_close);
  if (U_FAILURE(err) || !from) return std::nullopt;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> to(ucnv_open("UTF-8", &err), &ucnv_close);
  if (U_FAILURE(err) || !to) return std::nullopt;
  // A character of a single-byte set takes at most 3 bytes in UTF-8; the multi-byte sets
  // ICU knows take no more than 4 bytes per input byte.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* target = out.data();
  const char* source = bytes.data();
  // The whole input goes through in one call, so both reset and flush are true; flush is also
  // required when no pivot buffer is given. ICU's default callbacks replace malformed bytes with a
  // substitute character instead of failing.
  ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source, bytes.data() + bytes.size(),
                 nullptr, nullptr, nullptr, nullptr, true, true, &err);
  if (U_FAILURE(err)) throw std::runtime_error(u_errorName(err));
  // `target` now points just past the last byte written, so this cuts off the unused reserve.
  out.resize(static_cast<std::size_t>(target - out.data()));
  return out;
}

}  // namespace zarvo
