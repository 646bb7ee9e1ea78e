// The Windows shell's decisions: the popup menu, what a chosen command means, the state
// icons, the balloons and the texts cut to the fixed fields of the notification area.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/shell_text.h"

namespace zarvo::win32 {
namespace {

// The tests rely on this order: the first two entries are disabled information lines, and an
// entry's command is kFirstEntryId plus its index here.
const std::vector<MenuEntry> kEntries = {
    {"ZARVO-Infrakit Ver.1.1.0.18.6", false}, {"User: op1", false}, {"Config", true}, {"Sync now", true},
    {"Exit", true}};

TEST(TrayMenu, TheDriversEntriesThenTheGuardsWhileDeletionsWait) {
  struct Case {
    int held_back;
    bool allowed;
    std::vector<std::string> labels;
  } cases[] = {
      {0, false, {kEntries[0].label, "User: op1", "Config", "Sync now", "Exit"}},
      {3, false, {kEntries[0].label, "User: op1", "Config", "Sync now", "Exit", "Allow 3 held-back deletions"}},
      {3, true, {kEntries[0].label, "User: op1", "Config", "Sync now", "Exit"}},  // taken by the next pass
  };
  for (const auto& c : cases) {
    const auto items = tray_menu_items(kEntries, c.held_back, c.allowed);
    std::vector<std::string> labels;
    for (const auto& i : items) labels.push_back(i.label);
    EXPECT_EQ(labels, c.labels) << c.held_back << " " << c.allowed;
    // Stops the test before items[4] could be read past the end of a shorter menu.
    ASSERT_GE(items.size(), 5u);
    EXPECT_FALSE(items[0].enabled);
    EXPECT_FALSE(items[1].enabled);
    EXPECT_TRUE(items[4].enabled);
  }
}

TEST(TrayMenu, AChosenCommandIsItsEntryOrNothing) {
  // Two held-back deletions that are not yet allowed add a sixth item. It has its own
  // kAllowEntryId, so kFirstEntryId + 5 matches nothing even though the menu has six items.
  const auto items = tray_menu_items(kEntries, 2, false);
  struct Case {
    unsigned id;
    TrayChoice::Kind kind;
    std::string label;
  } cases[] = {
      {0, TrayChoice::Kind::None, ""},                  // closed without a choice
      {kFirstEntryId, TrayChoice::Kind::None, ""},      // the version line cannot be chosen
      {kFirstEntryId + 2, TrayChoice::Kind::Entry, "Config"},
      {kFirstEntryId + 4, TrayChoice::Kind::Entry, "Exit"},
      {kFirstEntryId + 5, TrayChoice::Kind::None, ""},  // no such item
      {kAllowEntryId, TrayChoice::Kind::Allow, "Allow 2 held-back deletions"},
  };
  for (const auto& c : cases) {
    const TrayChoice got = tray_choice(items, c.id);
    EXPECT_EQ(got.kind, c.kind) << c.id;
    EXPECT_EQ(got.label, c.label) << c.id;
  }
  // A menu opened before the guard's entry appeared has no such command.
  EXPECT_EQ(tray_choice(tray_menu_items(kEntries, 0, false), kAllowEntryId).kind, TrayChoice::Kind::None);
}

TEST(TrayIcons, EachStateHasItsOwnAndNoneBeforeTheFirstStatus) {
  EXPECT_EQ(state_icon_id(std::nullopt), kIconApp);
  // The array follows the order idle, syncing, stopped, failing, so index 3 below is the failing
  // icon. The nested loops then compare all six pairs, since two equal icons would make two states
  // look the same.
  const int ids[] = {state_icon_id(SyncState::Idle), state_icon_id(SyncState::Syncing),
                     state_icon_id(SyncState::Stopped), state_icon_id(SyncState::Failing)};
  EXPECT_EQ(ids[0], kIconIdle);
  EXPECT_EQ(ids[3], kIconFailing);
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(ids[i], ids[j]);
}

TEST(Balloons, SymbolByWhatTheTextReports) {
  // "Saved!" and the error text both end in an exclamation mark, so that mark alone must not
  // decide the symbol.
  struct Case {
    std::string text;
    Balloon::Symbol symbol;
  } cases[] = {
      {"Sync started.", Balloon::Symbol::Info},
      {"Saved!", Balloon::Symbol::Info},
      {kToastReachable, Balloon::Symbol::Info},
      {kToastUnreachable, Balloon::Symbol::Warning},
      {kToastSignInRefused, Balloon::Symbol::Warning},
      {"Error: open config.txt!", Balloon::Symbol::Error},
  };
  for (const auto& c : cases) {
    const Balloon b = balloon_for(c.text, "ZARVO-Infrakit - 1.1.0.18.6");
    EXPECT_EQ(b.symbol, c.symbol) << c.text;
    EXPECT_EQ(b.text, c.text);
    EXPECT_EQ(b.title, "ZARVO-Infrakit - 1.1.0.18.6");
  }
}

TEST(FitUtf16, CutsAtACharacterAndMarksTheCut) {
  const std::string e_acute = "\xC3\xA9";           // é: 1 unit, 2 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";      // 𝄞: 2 units (a surrogate pair), 4 bytes
  // The ellipsis takes three bytes but one UTF-16 unit, and that unit counts towards the limit:
  // "abcd" with a limit of 3 keeps two letters and the mark.
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string in;
    // Counted in UTF-16 units, not bytes. "a", the clef and "bc" make 1 + 2 + 2 = 5 units, so with
    // a limit of 4 the first three units stay and the ellipsis is the fourth. "ab", the clef and
    // "c" also make 5, but a cut after three units would halve the pair, so the result is only
    // three units long.
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 5, ""},
      {"abc", 3, "abc"},                                  // fits exactly
      {"abcd", 3, "ab" + ellipsis},
      {e_acute + e_acute + e_acute, 3, e_acute + e_acute + e_acute},
      {e_acute + e_acute + e_acute + "x", 3, e_acute + e_acute + ellipsis},
      {"a" + clef + "b", 4, "a" + clef + "b"},            // 1 + 2 + 1 units
      {"a" + clef + "bc", 4, "a" + clef + ellipsis},
      {"ab" + clef + "c", 4, "ab" + ellipsis},            // the pair is never split
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_utf16(c.in, c.max), c.want) << c.in << " / " << c.max;
  // A balloon's text stays within its field.
  const Balloon b = balloon_for(std::string(400, 'x'), "t");
  // The kept letters and the ellipsis add up to exactly kBalloonTextUnits units, so the mark does
  // not push the text over its limit.
  EXPECT_EQ(b.text, std::string(kBalloonTextUnits - 1, 'x') + ellipsis);
}

TEST(CrlfLines, EveryLineBreakBecomesCrLf) {
  // An existing CR LF has to count as one break: handling its two characters separately would
  // double the line. Two line feeds in a row stay two breaks, which keeps the empty line between
  // them.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"one line", "one line"},
      {"a\nb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"a\rb", "a\r\nb"},
      {"end\n", "end\r\n"},
      {"\n\n", "\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(crlf_lines(c.in), c.want);
}

}  // namespace
}  // namespace zarvo::win32
