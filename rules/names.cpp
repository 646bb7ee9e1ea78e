/*
 * Turns file and folder names into keys, so that names which would collide on the disk can be
 * found by comparing text, and tells which names Windows refuses. A cloud name first takes its
 * local form through safe_form() where the rules ask for it, then name_key() folds it. Single
 * names and whole segment lists both go through these steps, so their answers agree. Nothing here
 * keeps state.
 */
#include "rules/names.h"

#include <string_view>

#include "platform/text.h"

namespace zarvo::rules {

std::string safe_form(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    switch (c) {
      // One byte replaces one byte, so the length stays the same, and "a:b" and "a?b" both become
      // "a_b".
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        c = '_';
        break;
      default:
        break;
    }
  return out;
}

std::string folder_local_name(const std::string& name, NameRules rules) {
  return rules.windows ? safe_form(name) : name;
}

namespace {

bool plain_ascii(const std::string& s) {
  for (const unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

std::string name_key(const std::string& name, NameRules rules) {
  // NFC leaves pure ASCII unchanged, so this shortcut must give the same key as the full path
  // below.
  if (plain_ascii(name)) return rules.windows ? ascii_upper(name) : name;
  const std::string nfc = nfc_text(name);
  return rules.windows ? upper_case_simple(nfc) : nfc;
}

std::string local_name_key(const std::string& cloud_name, NameRules rules, bool document) {
  return name_key(document || rules.windows ? safe_form(cloud_name) : cloud_name, rules);
}

std::string local_segments_key(const std::vector<std::string>& segments, NameRules rules) {
  std::string key;
  for (const auto& s : segments) {
    key += local_name_key(s, rules, false);
    // The end mark keeps {"ab", "c"} and {"a", "bc"} apart.
    key.push_back('\0');  // no name holds a NUL byte
  }
  return key;
}

bool same_local_segments(const std::vector<std::string>& a, const std::vector<std::string>& b, NameRules rules) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && local_name_key(a[i], rules, false) != local_name_key(b[i], rules, false)) return false;
  return true;
}

bool same_name(const std::string& a, const std::string& b, NameRules rules) {
  return a == b || name_key(a, rules) == name_key(b, rules);
}

std::optional<std::string> windows_unfit_name(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.back() == '.' || name.back() == ' ')
    return std::string("it ends with a ") + (name.back() == '.' ? "dot" : "blank") +
           ", which Windows drops from a name";
  // A device name is the part before the first dot, blanks at its end not counted.
  std::string_view base(name);
  base = base.substr(0, base.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = ascii_upper(std::string(base));
  bool device = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL";
  // At least four bytes are needed for a digit to follow the prefix. "COM1" matches, while "COM",
  // "COM0" and "COM10" do not.
  if (!device && upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    const std::string_view digit = std::string_view(upper).substr(3);
    device = (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') ||
             digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";  // superscript 1, 2, 3
  }
  if (device) return "its part " + std::string(base) + " is a device name on Windows";
  return std::nullopt;
}

std::optional<std::string> unfit_name(const std::string& name, NameRules rules) {
  return rules.windows ? windows_unfit_name(name) : std::nullopt;
}

std::size_t kept_among(const std::vector<std::string>& uuids) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < uuids.size(); ++i) {
    const std::string& a = uuids[i];
    const std::string& b = uuids[best];
    // An empty best gives way to the first uuid that is not empty: {"", "b", "a"} moves from 0 to
    // 1 to 2. Equal uuids keep the earlier index. An empty list also returns 0, so check for it
    // before indexing.
    if (b.empty() ? !a.empty() : (!a.empty() && a < b)) best = i;
  }
  return best;
}

}  // namespace zarvo::rules
