/*
 * Rewrites paths through windows_long_form, fetching the current folder only for paths that are
 * not absolute, and measures length on that result.
 */
#include "platform/long_path.h"

#include "platform/windows/win_util.h"

namespace zarvo {

namespace {

std::wstring current_folder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    // Too small: n counts the terminator, so a 300-unit folder gives 301 and the next call returns
    // 300, which fits.
    buf.resize(n);
  }
}

}  // namespace

std::filesystem::path long_form(const std::filesystem::path& path) {
  if (path.empty()) return path;
  const std::wstring& p = path.native();
  // Absolute paths, the common case, need no current folder.
  const bool absolute = (p.size() > 2 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) ||
                        (p.size() > 1 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/'));
  // "C:x" and "\x" count as not absolute, so they get the current folder too.
  return std::filesystem::path(windows_long_form(p, absolute ? std::wstring() : current_folder()));
}

bool path_too_long(const std::filesystem::path& path) { return long_form(path).native().size() > kMaxWindowsPathUnits; }

}  // namespace zarvo
