#include "platform/text.h"

#include <cctype>
#include <climits>
#include <stdexcept>

#include "platform/windows/win_util.h"

namespace zarvo {

namespace {

bool is_letter(wchar_t c) { return ::IsCharAlphaW(c) != FALSE; }

}  // namespace

std::string lower_case_text(const std::string& utf8) {
  const std::wstring in = win::widen(utf8);
  if (in.empty()) return {};
  const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                nullptr, nullptr, 0);
  if (n <= 0) return win::narrow(in);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr,
                  nullptr, 0);
  // The system maps every capital sigma to "σ"; Unicode's full rules make one that ends a
  // word "ς". Lower-casing keeps the UTF-16 length, so the positions still match.
  if (out.size() == in.size()) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != L'\u03A3') continue;
      const bool after_letter = i > 0 && is_letter(in[i - 1]);
      const bool before_letter = i + 1 < in.size() && is_letter(in[i + 1]);
      if (after_letter && !before_letter) out[i] = L'\u03C2';
    }
  }
  return win::narrow(out);
}

std::string upper_case_simple(const std::string& utf8) {
  // The mapping of ordinal comparisons that ignore case: one UTF-16 unit for one.
  std::wstring text = win::widen(utf8);
  if (text.empty()) return {};
  ::CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return win::narrow(text);
}

std::string nfc_text(const std::string& utf8) {
  const std::wstring in = win::widen(utf8);
  if (in.empty()) return utf8;
  if (::IsNormalizedString(NormalizationC, in.data(), static_cast<int>(in.size()))) return utf8;
  // The first call gives an estimate; a longer result asks for another round.
  int size = ::NormalizeString(NormalizationC, in.data(), static_cast<int>(in.size()), nullptr, 0);
  for (int round = 0; size > 0 && round < 10; ++round) {
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    const int n = ::NormalizeString(NormalizationC, in.data(), static_cast<int>(in.size()), out.data(), size);
    if (n > 0) return win::narrow(std::wstring_view(out.data(), static_cast<std::size_t>(n)));
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    size = -n;
  }
  return utf8;
}

}  // namespace zarvo

namespace zarvo {

namespace {

// The Windows code page of a character set name: the IANA names and aliases that XML files
// use, and the generic "windows-N", "cpN" and "ibmN" forms. 0 when there is none.
UINT code_page_of(const std::string& charset) {
  std::string name;
  for (char c : charset) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Named {
    const char* name;
    UINT code_page;
  };
  static const Named kNames[] = {
      {"us-ascii", 20127},     {"ascii", 20127},       {"ansi_x3.4-1968", 20127}, {"iso-8859-1", 28591},
      {"iso_8859-1", 28591},   {"latin1", 28591},      {"l1", 28591},             {"iso-8859-2", 28592},
      {"latin2", 28592},       {"iso-8859-3", 28593},  {"iso-8859-4", 28594},     {"iso-8859-5", 28595},
      {"iso-8859-6", 28596},   {"iso-8859-7", 28597},  {"iso-8859-8", 28598},     {"iso-8859-9", 28599},
      {"latin5", 28599},       {"iso-8859-13", 28603}, {"iso-8859-15", 28605},    {"latin-9", 28605},
      {"koi8-r", 20866},       {"koi8-u", 21866},      {"shift_jis", 932},        {"sjis", 932},
      {"euc-jp", 20932},       {"iso-2022-jp", 50220}, {"gb2312", 936},           {"gbk", 936},
      {"gb18030", 54936},      {"big5", 950},          {"euc-kr", 51949},         {"macintosh", 10000},
  };
  for (const Named& n : kNames)
    if (name == n.name) return n.code_page;
  for (const char* prefix : {"windows-", "cp", "ibm"}) {
    const std::string p = prefix;
    if (name.size() <= p.size() || name.compare(0, p.size(), p) != 0) continue;
    UINT number = 0;
    for (std::size_t i = p.size(); i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9' || number > 100000) return 0;
      number = number * 10 + static_cast<UINT>(name[i] - '0');
    }
    return number;
  }
  return 0;
}

}  // namespace

std::optional<std::string> charset_to_utf8(const std::string& bytes, const std::string& charset) {
  const UINT code_page = code_page_of(charset);
  // UTF-7 and UTF-8 are not this function's business; the system knows the code page or not.
  if (code_page == 0 || code_page == CP_UTF7 || code_page == CP_UTF8 || !::IsValidCodePage(code_page))
    return std::nullopt;
  if (bytes.empty()) return std::string();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("the text is too long");
  const int size = static_cast<int>(bytes.size());
  const int n = ::MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) throw std::runtime_error(win::error_text(::GetLastError()));
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), n) != n)
    throw std::runtime_error(win::error_text(::GetLastError()));
  return win::narrow(wide);
}

}  // namespace zarvo
