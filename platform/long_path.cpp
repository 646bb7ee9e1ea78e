#include "platform/long_path.h"

#include <cwctype>
#include <vector>

namespace zarvo {

namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";

bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool has_drive(std::wstring_view p) { return p.size() >= 2 && is_drive_letter(p[0]) && p[1] == L':'; }

bool is_unc(std::wstring_view p) { return p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]); }

// The root of an absolute ordinary path: "C:" or "\\server\share", and where the rest starts.
struct Root {
  std::wstring text;  // "C:" or "\\server\share", separators made "\"
  std::size_t rest;   // index of what follows the root
  bool unc;
};

Root root_of(std::wstring_view p) {
  if (has_drive(p)) return {std::wstring(p.substr(0, 2)), 2, false};
  // "\\server\share": the server and the share are the first two names after the "\\".
  std::size_t i = 0;
  while (i < p.size() && is_sep(p[i])) ++i;
  std::wstring text = L"\\\\";
  for (int part = 0; part < 2 && i < p.size(); ++part) {
    const std::size_t start = i;
    while (i < p.size() && !is_sep(p[i])) ++i;
    if (part == 1) text += L'\\';
    text += p.substr(start, i - start);
    while (part == 0 && i < p.size() && is_sep(p[i])) ++i;
  }
  return {text, i, true};
}

bool same_drive(wchar_t a, wchar_t b) { return std::towupper(a) == std::towupper(b); }

// `base` without a long-form prefix, so that its root can be read as an ordinary path's.
std::wstring ordinary(std::wstring_view base) { return windows_plain_form(base); }

}  // namespace

std::wstring windows_plain_form(std::wstring_view path) {
  if (path.substr(0, kLongUncPrefix.size()) == kLongUncPrefix)
    return L"\\\\" + std::wstring(path.substr(kLongUncPrefix.size()));
  if (path.substr(0, kLongPrefix.size()) == kLongPrefix && has_drive(path.substr(kLongPrefix.size())))
    return std::wstring(path.substr(kLongPrefix.size()));
  return std::wstring(path);
}

std::wstring windows_long_form(std::wstring_view path, std::wstring_view base) {
  if (path.empty()) return {};
  if (path.substr(0, kLongPrefix.size()) == kLongPrefix || path.substr(0, kDevicePrefix.size()) == kDevicePrefix)
    return std::wstring(path);

  // Make the path absolute first; only an absolute path has a long form.
  std::wstring full;
  const bool drive = has_drive(path);
  if (drive && path.size() > 2 && is_sep(path[2])) {
    full = path;  // C:\...
  } else if (is_unc(path)) {
    full = path;  // \\server\share\...
  } else {
    const std::wstring b = ordinary(base);
    const bool base_absolute = (has_drive(b) && b.size() > 2 && is_sep(b[2])) || is_unc(b);
    if (!base_absolute) return std::wstring(path);  // nothing to resolve against: left as written
    if (drive) {
      // "C:name": relative to the current folder of that drive, which is only known when it
      // is the drive of `base`; otherwise its root.
      if (same_drive(path[0], b[0]) && has_drive(b))
        full = b + L'\\' + std::wstring(path.substr(2));
      else
        full = std::wstring(path.substr(0, 2)) + L'\\' + std::wstring(path.substr(2));
    } else if (is_sep(path[0])) {
      full = root_of(b).text + std::wstring(path);  // "\name": below the root of `base`
    } else {
      full = b + L'\\' + std::wstring(path);
    }
  }

  const Root root = root_of(full);
  std::vector<std::wstring_view> names;
  const std::wstring_view rest = std::wstring_view(full).substr(root.rest);
  for (std::size_t i = 0; i < rest.size();) {
    while (i < rest.size() && is_sep(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !is_sep(rest[i])) ++i;
    const std::wstring_view name = rest.substr(start, i - start);
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }

  // Built by appending: g++ 12 takes the moved temporaries of a + b for an overflow under
  // _FORTIFY_SOURCE (a false positive of its wmemcpy check).
  std::wstring out(root.unc ? kLongUncPrefix : kLongPrefix);
  out += root.unc ? std::wstring_view(root.text).substr(2) : std::wstring_view(root.text);
  if (names.empty()) return out + L'\\';
  for (const auto& name : names) {
    out += L'\\';
    out += name;
  }
  return out;
}

}  // namespace zarvo
