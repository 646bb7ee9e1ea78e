/*
 * Carries the settings of a file into the process environment, where load_settings later finds
 * them with getenv. environment_file_path gives the place; apply_environment_file reads the bytes
 * and hands them to parse_environment_file, which splits them into name and value pairs plus one
 * warning per refused line. The pairs keep repeated names, and apply_environment_file picks the
 * last of each. Warnings are returned to the caller, not logged.
 */
#include "settings/environment_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/process_env.h"

namespace zarvo {

namespace {

// Returns a view into `s`, not a copy. Counting \r as a blank lets files with CRLF line ends
// parse, since the split at \n leaves "NAME=value\r".
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool valid_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The value as written after the "=": unquoted, or the text within its quotes. Nothing when
// a quote is left open or text follows the closing quote; `why` then says what is wrong.
std::optional<std::string> unquote(std::string_view v, std::string& why) {
  if (v.empty() || (v[0] != '"' && v[0] != '\'')) return std::string(v);
  const char q = v[0];
  std::string out;
  std::size_t i = 1;
  for (; i < v.size(); ++i) {
    if (v[i] == q) break;
    // Only double quotes know escapes, and only \" and \\; stepping past the backslash keeps an
    // escaped quote from ending the value. Any other backslash stays, so "C:\data" comes out as
    // C:\data.
    if (q == '"' && v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
    out += v[i];
  }
  if (i >= v.size()) {
    why = std::string("the quote ") + q + " is not closed";
    return std::nullopt;
  }
  if (i + 1 != v.size()) {
    why = "text after the closing quote";
    return std::nullopt;
  }
  return out;
}

// UTF-16LE text (after its byte order mark) as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_of_utf16le(std::string_view bytes) {
  std::string out;
  auto unit = [&](std::size_t i) {
    // The casts matter where char is signed: a byte such as 0xE9 would otherwise widen to a
    // negative number and spoil the unit.
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
      // below as F0 9F 98 80. The extra step of 2 passes over the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

EnvironmentFile parse_environment_file(std::string_view text, const std::string& file) {
  // UTF-16 with its byte order mark (the installer writes the file so, and so does Notepad
  // when told "Unicode"): parsed as its UTF-8 form.
  if (text.substr(0, 2) == "\xFF\xFE") {
    // The recursion is one level deep, as UTF-8 never holds the bytes FF FE. `utf8` lives until
    // the call returns and the result owns its strings, so no view is left dangling.
    const std::string utf8 = utf8_of_utf16le(text.substr(2));
    return parse_environment_file(utf8, file);
  }
  EnvironmentFile result;
  // A UTF-8 byte order mark, as Notepad may write one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before any line is skipped, so a warning gives the number an editor shows.
    ++number;
    const std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const auto warn = [&](const std::string& why) {
      result.warnings.push_back("Field settings file " + file + ", line " + std::to_string(number) + ": " + why +
                                "; the line is ignored");
    };
    // The first "=" splits the line, so a value may hold more of them. A # after an unquoted value
    // is part of it: ZARVO_SERIAL=A1 # x gives "A1 # x".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      warn("no \"=\" (lines are NAME=value)");
      continue;
    }
    const std::string_view name = trim(line.substr(0, eq));
    if (!valid_name(name)) {
      warn("\"" + std::string(name) + "\" is not a variable name");
      continue;
    }
    if (name.substr(0, 6) != "ZARVO_") {
      warn(std::string(name) + " is not a setting of the agent (they begin with ZARVO_)");
      continue;
    }
    std::string why;
    auto value = unquote(trim(line.substr(eq + 1)), why);
    if (!value) {
      warn(why);
      continue;
    }
    result.values.emplace_back(std::string(name), std::move(*value));
  }
  return result;
}

std::optional<std::filesystem::path> environment_file_path() {
  namespace fs = std::filesystem;
#ifdef _WIN32
  const char* appdata = std::getenv("APPDATA");
  if (!appdata || !*appdata) return std::nullopt;
  return fs::path(appdata) / "zarvo-infrakit" / "environment";
#else
  // A relative XDG_CONFIG_HOME is passed over, and HOME decides.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute())
    return fs::path(x) / "zarvo-infrakit" / "environment";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".config" / "zarvo-infrakit" / "environment";
  return std::nullopt;
#endif
}

std::vector<std::string> apply_environment_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  if (!std::filesystem::is_regular_file(file, ec))
    return {"Field settings file " + file.string() + " is not a file; its settings are not used"};
  // Binary mode keeps Windows from translating line ends, which would shift the byte pairs of a
  // UTF-16 file.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // An empty file sets the fail bit of `text`, not of `in`, so it gives neither settings nor a
  // warning.
  if (!in || in.bad()) return {"Field settings file " + file.string() + " cannot be read; its settings are not used"};
  EnvironmentFile parsed = parse_environment_file(text.str(), file.string());
  // The last line of a name wins, as in the user service's reading of the file; the
  // environment wins over every line.
  for (auto it = parsed.values.rbegin(); it != parsed.values.rend(); ++it) {
    bool later = false;
    for (auto seen = parsed.values.rbegin(); seen != it; ++seen) later = later || seen->first == it->first;
    if (!later) set_environment_default(it->first, it->second);
  }
  return parsed.warnings;
}

}  // namespace zarvo
