// Paths beyond the old 260-character limit of Windows.
//
// The file calls of Windows take a path of up to kMaxWindowsPathUnits UTF-16 units when it is
// written in its long form, `\\?\C:\...` or `\\?\UNC\server\share\...`. That form turns off
// every rewriting Windows does to an ordinary path: "/" is not a separator there, "." and ".."
// are plain names, and nothing is made absolute. long_form() therefore does all of that
// itself before it adds the prefix. On Linux there is no such limit and long_form() returns
// its argument.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarvo {

// The longest path, in UTF-16 units with the `\\?\` prefix, that the file calls of Windows take.
inline constexpr std::size_t kMaxWindowsPathUnits = 32767;

// `path` (a Windows path) in its long form: absolute (a relative path, "C:name" or "\name" is
// taken against `base`, an absolute Windows path), every "/" made "\", repeated separators
// made one, "." segments dropped and ".." segments taken with the segment before them (never
// above the drive or share), no trailing separator except after the drive ("\\?\C:\").
// A path that is in a `\\?\` or `\\.\` form already is returned as it stands; an empty path
// stays empty. Names are kept as written (a trailing dot or blank included). Plain text
// work, the same on every system, so that it can be tested anywhere.
std::wstring windows_long_form(std::wstring_view path, std::wstring_view base);

// The ordinary form of a Windows long-form path: `\\?\C:\x` gives `C:\x`,
// `\\?\UNC\server\share\x` gives `\\server\share\x`; any other path is returned unchanged.
std::wstring windows_plain_form(std::wstring_view path);

// The path that the file calls of this system take for `path`: on Windows its long form
// against the current folder, elsewhere `path` itself.
std::filesystem::path long_form(const std::filesystem::path& path);

// True when `path` is longer than the file calls of this system take: on Windows its long
// form beyond kMaxWindowsPathUnits, on Linux beyond PATH_MAX (4095 bytes and the final NUL).
bool path_too_long(const std::filesystem::path& path);

}  // namespace zarvo
