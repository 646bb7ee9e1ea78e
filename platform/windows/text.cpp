#include "platform/text.h"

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
