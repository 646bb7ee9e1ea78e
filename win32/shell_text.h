// The decisions of the Windows shell, apart from the Win32 calls: the items of the icon's
// popup menu, which icon a sync state shows, how a notification becomes a balloon, and the
// texts cut to the fixed sizes of the notification-area structures.
//
// Everything here is plain text over typed records, the same on every system, so that it is
// tested without a desktop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/tray.h"
#include "driver/sync_status.h"

namespace zarvo::win32 {

// One item of the popup menu: its label, whether it can be chosen, and its command id.
struct TrayMenuItem {
  std::string label;
  bool enabled = true;
  unsigned id = 0;
};

// Command ids: the driver's entries count up from kFirstEntryId in their order; the guard's
// entry has an id of its own, so that a menu opened before the guard changed cannot mistake it.
inline constexpr unsigned kFirstEntryId = 100;
inline constexpr unsigned kAllowEntryId = 90;

// "Allow N held-back deletions".
std::string allow_label(int n);

// The popup menu: the driver's entries as installed, then, while `held_back` deletions wait
// and are not yet allowed, the guard's entry last.
std::vector<TrayMenuItem> tray_menu_items(const std::vector<MenuEntry>& entries, int held_back, bool allowed);

// What choosing command `id` of `items` means: the label of a driver's entry (for next_click),
// the guard's entry, or nothing (no item, a disabled one, or the menu closed with id 0).
struct TrayChoice {
  enum class Kind { None, Entry, Allow };
  Kind kind = Kind::None;
  std::string label;
};
TrayChoice tray_choice(const std::vector<TrayMenuItem>& items, unsigned id);

// The resource id of the icon that `state` shows; the program's own icon before the first
// status is known.
inline constexpr int kIconApp = 1;
inline constexpr int kIconIdle = 11;
inline constexpr int kIconSyncing = 12;
inline constexpr int kIconStopped = 13;
inline constexpr int kIconFailing = 14;
int state_icon_id(std::optional<SyncState> state);

// A notification as the icon's balloon: the title, the text and its symbol.
struct Balloon {
  enum class Symbol { Info, Warning, Error };
  std::string title;
  std::string text;
  Symbol symbol = Symbol::Info;
};
// The balloon of notification `text`: the changes of condition that keep the sync from its
// work (not reachable, sign-in refused) and texts beginning with "Error" are warnings and
// errors, everything else information. The title is `app_name`.
Balloon balloon_for(const std::string& text, const std::string& app_name);

// The longest prefix of UTF-8 `text` that takes at most `max_units` UTF-16 units, cut at a
// character boundary; when something was cut, the last character that fits gives way to "…".
// The notification-area structures hold 128 (tool tip), 64 (balloon title) and 256 (balloon
// text) units including the closing zero.
std::string fit_utf16(std::string_view text, std::size_t max_units);
inline constexpr std::size_t kTipUnits = 127;
inline constexpr std::size_t kBalloonTitleUnits = 63;
inline constexpr std::size_t kBalloonTextUnits = 255;

// `text` with every line break as CR LF (what a multi-line edit control shows as one): lone LF
// and lone CR become CR LF, CR LF stays.
std::string crlf_lines(std::string_view text);

}  // namespace zarvo::win32
