// Small helpers shared by the Windows platform layer: text conversion between the agent's
// UTF-8 strings and the wide strings of the Windows API, error texts, handle ownership and
// command-line quoting.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zarvo::win {

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD (the Windows conversion's own rule).
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's text for a Windows error code, without the trailing line break.
std::string error_text(DWORD code);

// The errno value that stands closest to a Windows error code (EACCES for a refused access,
// ENOENT for a missing file, ...), so that callers can compare with std::errc as on Linux.
int errno_from(DWORD code);

// The text of a Windows error for a message, worded as on Linux where the code means just
// what its errno value means (a missing file, a refused access, an existing name, a full
// disk): the C library's text of that value. The system's own text otherwise.
std::string error_message(DWORD code);

// " (the system's text)" for a code that error_message() words as the C library does but
// that says more than its errno value (a sharing violation is more than EACCES); empty for a
// code that is just its errno value. For messages that carry the errno text already.
std::string error_detail(DWORD code);

// A std::error_code in the generic category for a Windows error code.
inline std::error_code generic_code(DWORD code) { return {errno_from(code), std::generic_category()}; }

// One argument quoted so that the child's command-line parser (CommandLineToArgvW and the C
// runtime) gives it back unchanged: spaces, tabs, quotes and backslashes before quotes.
std::wstring quote_argument(std::wstring_view arg);
// The whole command line of an argument vector.
std::wstring command_line(const std::vector<std::string>& argv);

// Closes a kernel handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace zarvo::win
