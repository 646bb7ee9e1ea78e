/*
 * Converts text between UTF-8 and UTF-16, words Windows errors, maps them to errno values and
 * builds command lines. error_message() and error_detail() both go by plain_counterpart(), so they
 * agree on which codes the C library's text describes fully. The functions share no state, and
 * those that produce narrow text from the system pass it through narrow().
 */
#include "platform/windows/win_util.h"

#include <cerrno>
#include <system_error>

namespace zarvo::win {

std::wstring widen(std::string_view utf8) {
  // The conversion call treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call measures, the second fills. The length is passed explicitly, so no terminator
  // is counted and embedded NULs survive.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer and stores its address in `buf`, hence the cast of `&buf` and
  // the LocalFree() below. Inserts are ignored because no arguments are passed for placeholders
  // such as %1.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  // System texts end in a full stop and a line break; "Access is denied.\r\n" becomes "Access is
  // denied", which fits inside a longer message.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // Codes without a system text still give a usable message, with the number in it.
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

namespace {

// The codes that are the very counterpart of their errno value.
bool plain_counterpart(DWORD code) {
  // Each code listed here needs its exact errno value in errno_from(), since error_message() then
  // shows only the text of that value.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DISK_FULL:
    case ERROR_DIR_NOT_EMPTY:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string error_message(DWORD code) {
  return plain_counterpart(code) ? std::generic_category().message(errno_from(code)) : error_text(code);
}

// A sharing violation maps to EACCES, whose text alone would hide that the file is in use, so the
// system's text is added.
std::string error_detail(DWORD code) { return plain_counterpart(code) ? std::string() : " (" + error_text(code) + ")"; }

int errno_from(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
      return EPIPE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BUSY:
      return EBUSY;
    // Unlisted codes, 0 included, become EIO; callers cannot tell them apart by errno.
    default:
      return EIO;
  }
}

std::wstring quote_argument(std::wstring_view arg) {
  // Backslashes alone need no quoting, so C:\dir\file passes unchanged. An empty argument must be
  // quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      out.append(backslashes, L'\\');
      out += c;
    }
    backslashes = 0;
  }
  // Backslashes before the closing quote are doubled too.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring out;
  for (const auto& a : argv) {
    // An empty first argument still leaves two quotes in `out`, so the separator is not lost after
    // it.
    if (!out.empty()) out += L' ';
    out += quote_argument(widen(a));
  }
  return out;
}

}  // namespace zarvo::win
