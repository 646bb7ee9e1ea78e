/*
 * Turns driver state and texts into what the notification area can show, as pure functions without
 * shared state. The menu is built and read as a pair: tray_menu_items gives out the command ids,
 * and tray_choice must be given the same list to turn a chosen id back into a label. fit_utf16
 * does the cutting to size for balloon_for and for the fixed text fields of the icon.
 */
#include "win32/shell_text.h"

namespace zarvo::win32 {

std::string allow_label(int n) { return "Allow " + std::to_string(n) + " held-back deletions"; }

std::vector<TrayMenuItem> tray_menu_items(const std::vector<MenuEntry>& entries, int held_back, bool allowed) {
  std::vector<TrayMenuItem> items;
  items.reserve(entries.size() + 1);
  unsigned id = kFirstEntryId;
  // A disabled entry uses up an id too, so the third entry has id 102 whatever the state of the
  // others.
  for (const MenuEntry& e : entries) items.push_back({e.label, e.enabled, id++});
  if (held_back > 0 && !allowed) items.push_back({allow_label(held_back), true, kAllowEntryId});
  return items;
}

TrayChoice tray_choice(const std::vector<TrayMenuItem>& items, unsigned id) {
  // The popup menu reports 0 when it is closed without a choice.
  if (id == 0) return {};
  for (const TrayMenuItem& item : items) {
    if (item.id != id) continue;
    if (!item.enabled) return {};
    if (id == kAllowEntryId) return {TrayChoice::Kind::Allow, item.label};
    return {TrayChoice::Kind::Entry, item.label};
  }
  return {};
}

int state_icon_id(std::optional<SyncState> state) {
  if (!state) return kIconApp;
  switch (*state) {
    case SyncState::Idle:
      return kIconIdle;
    case SyncState::Syncing:
      return kIconSyncing;
    case SyncState::Stopped:
      return kIconStopped;
    case SyncState::Failing:
      return kIconFailing;
  }
  return kIconApp;
}

Balloon balloon_for(const std::string& text, const std::string& app_name) {
  Balloon b{fit_utf16(app_name, kBalloonTitleUnits), fit_utf16(text, kBalloonTextUnits), Balloon::Symbol::Info};
  // The symbol is chosen from the full text, not the shortened one, and the "Error" prefix is
  // tested first.
  if (text.rfind("Error", 0) == 0)
    b.symbol = Balloon::Symbol::Error;
  else if (text == kToastUnreachable || text == kToastSignInRefused)
    b.symbol = Balloon::Symbol::Warning;
  return b;
}

namespace {

// The length in bytes of the UTF-8 sequence that begins with `lead`; a stray byte counts as one
// (the Windows conversion makes one U+FFFD of it).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::string fit_utf16(std::string_view text, std::size_t max_units) {
  // Byte offsets where each character ends, with its units, as far as the limit allows.
  std::size_t pos = 0, units = 0;
  std::vector<std::size_t> ends;
  while (pos < text.size()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
    // A sequence broken off at the end of the text is counted by the bytes that are left, so pos
    // never passes the end.
    if (pos + len > text.size()) len = text.size() - pos;
    // Characters of four UTF-8 bytes lie above U+FFFF and take a surrogate pair, two units, in
    // UTF-16.
    const std::size_t u = len == 4 ? 2 : 1;
    if (units + u > max_units) break;
    units += u;
    pos += len;
    ends.push_back(pos);
  }
  if (pos >= text.size()) return std::string(text);
  if (max_units == 0) return {};
  // "…" is one unit: drop characters from the end until one unit is free.
  while (!ends.empty() && units + 1 > max_units) {
    const std::size_t end = ends.back();
    ends.pop_back();
    const std::size_t begin = ends.empty() ? 0 : ends.back();
    units -= (end - begin) == 4 ? 2 : 1;
  }
  return std::string(text.substr(0, ends.empty() ? 0 : ends.back())) + "\xE2\x80\xA6";
}

std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // Skips the line feed of an existing pair, which would otherwise become a second line break.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zarvo::win32
