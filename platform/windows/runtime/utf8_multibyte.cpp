// The C runtime's multibyte conversion as UTF-8, linked into every Windows executable.
//
// All narrow text of the program is UTF-8, and so are the file names it makes from that text.
// libstdc++ turns a narrow string into a std::filesystem::path through
// codecvt<wchar_t, char, mbstate_t>, which calls mbrtowc() of the C runtime; the runtime of
// this toolchain (msvcrt) converts in its "C" locale one byte to one character and cannot be
// given a UTF-8 locale, so "Plan S\xC3\xBCd.xml" would name "Plan S\u00C3\u00BCd.xml". These
// definitions take the place of the runtime's mbrtowc, mbrlen and mbsrtowcs (the three live in
// one member of the runtime library, which is then not linked at all) and convert UTF-8 to
// UTF-16. The opposite direction needs nothing: path::string() already writes UTF-8.
//
// A character beyond U+FFFF becomes two UTF-16 units, and mbrtowc() hands out one unit per
// call: the first call takes the first three bytes of the four and gives the high surrogate,
// remembering the low one in the state; the next call takes the fourth byte and gives it. A
// caller that steps by the returned count (libstdc++'s codecvt, mbsrtowcs below) gets both.
#include <cerrno>
#include <cstdint>
#include <cwchar>

namespace {

// The state: 0, or a pending low surrogate with its marker bit.
constexpr unsigned kPendingLow = 0x10000u;

bool continuation(unsigned char c) { return (c & 0xC0u) == 0x80u; }

// Decodes one character at `s` (`n` bytes available). Returns its length and sets `cp`, or
// (size_t)-2 when the bytes end inside a sequence, or (size_t)-1 for a malformed one. The bytes
// of an unfinished sequence are not kept in the state: the caller hands them over again with
// the rest, as libstdc++'s codecvt does with a partial result.
std::size_t decode(const unsigned char* s, std::size_t n, char32_t& cp) {
  const unsigned char c = s[0];
  std::size_t len;
  char32_t min;
  if (c < 0x80u) {
    cp = c;
    return 1;
  } else if (c >= 0xC2u && c <= 0xDFu) {
    len = 2, cp = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0u && c <= 0xEFu) {
    len = 3, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0u && c <= 0xF4u) {
    len = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return static_cast<std::size_t>(-1);
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= n) return static_cast<std::size_t>(-2);
    if (!continuation(s[i])) return static_cast<std::size_t>(-1);
    cp = (cp << 6) | (s[i] & 0x3Fu);
  }
  // Overlong forms, surrogates and values beyond Unicode are malformed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return static_cast<std::size_t>(-1);
  return len;
}

mbstate_t mbrtowc_state;
mbstate_t mbrlen_state;
mbstate_t mbsrtowcs_state;

std::size_t fail() {
  errno = EILSEQ;
  return static_cast<std::size_t>(-1);
}

}  // namespace

extern "C" std::size_t mbrtowc(wchar_t* pwc, const char* s, std::size_t n, mbstate_t* ps) {
  if (!ps) ps = &mbrtowc_state;
  if (!s) {
    // (NULL, "", 1): back to the initial state; a pending unit is a broken sequence.
    const bool pending = *ps != 0;
    *ps = 0;
    return pending ? fail() : 0;
  }
  if (n == 0) return static_cast<std::size_t>(-2);
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  const auto state = static_cast<unsigned>(*ps);
  if (state & kPendingLow) {
    if (!continuation(u[0])) {
      *ps = 0;
      return fail();
    }
    if (pwc) *pwc = static_cast<wchar_t>(state & 0xFFFFu);
    *ps = 0;
    return 1;
  }
  char32_t cp = 0;
  const std::size_t len = decode(u, n, cp);
  if (len == static_cast<std::size_t>(-1)) return fail();
  if (len == static_cast<std::size_t>(-2)) return len;
  if (cp <= 0xFFFF) {
    if (pwc) *pwc = static_cast<wchar_t>(cp);
    return cp == 0 ? 0 : len;
  }
  const char32_t v = cp - 0x10000;
  if (pwc) *pwc = static_cast<wchar_t>(0xD800 + (v >> 10));
  *ps = static_cast<mbstate_t>(kPendingLow | (0xDC00 + (v & 0x3FF)));
  return 3;
}

extern "C" std::size_t mbrlen(const char* s, std::size_t n, mbstate_t* ps) {
  return mbrtowc(nullptr, s, n, ps ? ps : &mbrlen_state);
}

extern "C" std::size_t mbsrtowcs(wchar_t* dst, const char** src, std::size_t len, mbstate_t* ps) {
  if (!ps) ps = &mbsrtowcs_state;
  const char* s = *src;
  std::size_t written = 0;
  for (;;) {
    if (dst && written == len) break;
    wchar_t unit = 0;
    const std::size_t r = mbrtowc(&unit, s, 4, ps);
    if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) {
      if (dst) *src = s;
      errno = EILSEQ;
      return static_cast<std::size_t>(-1);
    }
    if (r == 0) {
      if (dst) {
        dst[written] = L'\0';
        *src = nullptr;
      }
      return written;
    }
    if (dst) dst[written] = unit;
    ++written;
    s += r;
  }
  *src = s;
  return written;
}
