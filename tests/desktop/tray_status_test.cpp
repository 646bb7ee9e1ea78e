// The tray icon following the sync status and the mass-deletion guard, on the offscreen
// platform: the state's icon and tool tip, and the entry "Allow N held-back deletions" that is
// there only while deletions are held back and sets the allowance for the next pass.
#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QMenu>

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "driver/sync_status.h"
#include "gui/gui_qt.h"
#include "gui/window_qt.h"
#include "sync/backup.h"
#include "support/log_capture.h"

namespace zarvo {
namespace {

const std::filesystem::path kLogo = std::filesystem::path(ZARVO_SOURCE_DIR) / "data" / "logo.png";

const std::vector<MenuEntry> kMenu = {{"ZARVO-Infrakit Ver.1.1.0.18.6", false},
                                      {"User: max@site.example", false},
                                      {"Config", true},
                                      {"Sync now", true},
                                      {"Exit", true}};

// The driver's five entries with the shell's open entries after "Config".
const std::vector<std::string> kShown = {"ZARVO-Infrakit Ver.1.1.0.18.6", "User: max@site.example", "Config",
                                         "Open project folder", "Open backup folder", "Sync now", "Exit"};

std::vector<std::string> labels(QMenu& menu) {
  std::vector<std::string> out;
  for (QAction* a : menu.actions()) out.push_back(a->text().toStdString());
  return out;
}

class TrayStatus : public ::testing::Test {
 protected:
  void SetUp() override { icon_.emplace(driver_, "Vuzire", kLogo, kMenu); }
  void TearDown() override { icon_.reset(); }
  QtTrayIcon& icon() { return *icon_; }
  SyncStatus& status() { return driver_.status(); }
  DeletionAllowance& guard() { return driver_.deletions(); }
  void refresh() {
    QCoreApplication::processEvents();
    icon().refresh_status();
  }

  test::LogCapture log_;  // empties the log and notification channels
  Driver driver_{Settings{}};  // a fresh status and guard for the icon to follow
  std::optional<QtTrayIcon> icon_;
};

// A pixel of the badge in the icon's lower right corner, clear of the sign on it.
QColor badge_colour(const QIcon& icon) {
  const QImage image = icon.pixmap(QSize(48, 48)).toImage();
  return image.pixelColor(41, 41);
}

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

TEST_F(TrayStatus, IconAndToolTipFollowTheState) {
  struct Case {
    std::function<void(SyncStatus&)> report;
    SyncState state;
    QColor badge;
    const char* tip;
  };
  const Case cases[] = {
      {[](SyncStatus& st) { st.signed_in(); }, SyncState::Syncing, QColor(0x1f, 0x6f, 0xd1), "State: syncing\n"},
      {[](SyncStatus& st) { st.pass_completed(600); }, SyncState::Idle, QColor(0x2e, 0x9d, 0x3a), "State: idle\n"},
      {[](SyncStatus& st) {
         log_window(Level::Error, "error main thread: no route to host");
         st.pass_ended_early();
       },
       SyncState::Failing, QColor(0xd1, 0x2a, 0x1f), "Last error: error main thread: no route to host"},
      {[](SyncStatus& st) { st.stopped(); }, SyncState::Stopped, QColor(0x6d, 0x6d, 0x6d), "Next pass: none (stopped)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(state_name(c.state));
    c.report(status());
    refresh();
    ASSERT_EQ(icon().shown_state(), c.state);
    const QColor got = badge_colour(icon().tray().icon());
    EXPECT_TRUE(near(got, c.badge)) << got.name().toStdString() << " instead of " << c.badge.name().toStdString();
    const std::string tip = icon().tray().toolTip().toStdString();
    EXPECT_TRUE(tip.starts_with("Vuzire\n")) << tip;
    EXPECT_NE(tip.find(c.tip), std::string::npos) << tip;
  }
  // The menu stays the driver's, with the shell's entries.
  EXPECT_EQ(labels(icon().menu()), kShown);
}

std::vector<std::string> with_allow(std::vector<std::string> menu, const std::string& allow) {
  menu.insert(menu.end() - 1, allow);  // just above "Exit"
  return menu;
}

QAction* action(QMenu& menu, const std::string& label) {
  for (QAction* a : menu.actions())
    if (a->text().toStdString() == label) return a;
  return nullptr;
}

TEST_F(TrayStatus, GuardEntryOnlyWhileDeletionsAreHeldBackAndItAllowsThem) {
  std::vector<std::string> asked;
  bool answer = false;
  icon().set_confirm([&](const std::string& q) {
    asked.push_back(q);
    return answer;
  });
  refresh();
  EXPECT_EQ(labels(icon().menu()), kShown);

  guard().held_back = 7;
  guard().set_files({"/data/current/Baustelle/Ring/a.dxf", "/data/current/Baustelle/Ring/b.dxf"});
  refresh();
  EXPECT_EQ(labels(icon().menu()), with_allow(kShown, "Allow 7 held-back deletions"));

  // A new menu from the driver (a changed user name) keeps the entry above "Exit".
  auto next = kMenu;
  next[1].label = "User: anna@site.example";
  icon().install_menu(next);
  refresh();
  auto shown = kShown;
  shown[1] = "User: anna@site.example";
  EXPECT_EQ(labels(icon().menu()), with_allow(shown, "Allow 7 held-back deletions"));

  // The count of a later pass shows in the label.
  guard().held_back = 9;
  refresh();
  ASSERT_NE(action(icon().menu(), "Allow 9 held-back deletions"), nullptr);

  // Declined: nothing is allowed and the entry stays.
  action(icon().menu(), "Allow 9 held-back deletions")->trigger();
  QCoreApplication::processEvents();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("\n/data/current/Baustelle/Ring/a.dxf\n/data/current/Baustelle/Ring/b.dxf\n"),
            std::string::npos)
      << asked[0];
  EXPECT_FALSE(guard().allowed);
  refresh();
  ASSERT_NE(action(icon().menu(), "Allow 9 held-back deletions"), nullptr);

  answer = true;
  action(icon().menu(), "Allow 9 held-back deletions")->trigger();
  QCoreApplication::processEvents();
  EXPECT_TRUE(guard().allowed);
  refresh();
  EXPECT_EQ(labels(icon().menu()), shown) << "allowed: the entry goes";
  EXPECT_TRUE(log_.contains("INFO - Held-back deletions allowed: the next pass applies 9 of them."));

  // The next pass applied them and cleared both: nothing to show, nothing allowed.
  guard().allowed = false;
  guard().held_back = 0;
  refresh();
  EXPECT_EQ(labels(icon().menu()), shown);
  EXPECT_FALSE(guard().allowed);
}

// Held-back deletions are a decision waiting for the user: the idle and syncing icons give way
// to the attention one and the tool tip says where to look; once allowed, both go back.
TEST_F(TrayStatus, HeldBackDeletionsTakeTheAttentionIconAndAToolTipLine) {
  const std::string line = "\n8 deletions held back: see the menu";
  status().pass_completed(600);
  refresh();
  ASSERT_EQ(icon().shown_state(), SyncState::Idle);
  EXPECT_EQ(icon().tray().toolTip().toStdString().find(line), std::string::npos);

  guard().held_back = 8;
  refresh();
  EXPECT_EQ(icon().shown_state(), SyncState::Failing);
  EXPECT_TRUE(near(badge_colour(icon().tray().icon()), QColor(0xd1, 0x2a, 0x1f)));
  EXPECT_TRUE(icon().tray().toolTip().toStdString().ends_with(line)) << icon().tray().toolTip().toStdString();

  guard().allowed = true;
  refresh();
  EXPECT_EQ(icon().shown_state(), SyncState::Idle);
  EXPECT_EQ(icon().tray().toolTip().toStdString().find(line), std::string::npos);

  struct Case {
    SyncState state;
    int held;
    SyncState shown;
  };
  for (const Case& c : {Case{SyncState::Idle, 0, SyncState::Idle}, Case{SyncState::Idle, 3, SyncState::Failing},
                        Case{SyncState::Syncing, 3, SyncState::Failing}, Case{SyncState::Stopped, 3, SyncState::Stopped},
                        Case{SyncState::Failing, 3, SyncState::Failing}})
    EXPECT_EQ(QtTrayIcon::icon_state(c.state, c.held), c.shown) << state_name(c.state) << " " << c.held;
}

// The confirmation names every file up to its limit, then how many more, and where the copies go.
TEST_F(TrayStatus, ConfirmationListsTheFilesAndTheBackupFolder) {
  std::vector<std::string> many;
  for (std::size_t i = 0; i < QtTrayIcon::kListedFiles + 5; ++i) many.push_back("/p/f" + std::to_string(i) + ".txt");
  struct Case {
    int n;
    std::vector<std::string> files;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const Case cases[] = {
      {2, {"/p/a.txt", "/p/b\x01.txt"}, {"deletes 2 files", ":\n\n/p/a.txt\n/p/b\\x01.txt\n\n", "/w/backup"}, {"more"}},
      {int(many.size()), many, {"/p/f19.txt\n... and 5 more\n", "/w/backup"}, {"/p/f20.txt"}},
      {4, {"/p/a.txt"}, {"/p/a.txt\n... and 3 more"}, {}},
      {4, {}, {"deletes 4 files on this PC that were deleted in Infrakit.\n4 files in folders removed"}, {}},
  };
  for (const Case& c : cases) {
    const std::string q = QtTrayIcon::allow_question(c.n, c.files, "/w/backup");
    SCOPED_TRACE(q);
    EXPECT_TRUE(q.ends_with("kept in the backup folder:\n/w/backup\n\nAllow these deletions?"));
    for (const auto& h : c.has) EXPECT_NE(q.find(h), std::string::npos) << h;
    for (const auto& l : c.lacks) EXPECT_EQ(q.find(l), std::string::npos) << l;
  }
}

TEST_F(TrayStatus, OpenEntriesOpenTheBackupAndProjectFolders) {
  test::TempDir work;
  Settings settings;
  settings.workdir = work.path();
  Driver driver{settings};
  QtTrayIcon tray(driver, "Vuzire", kLogo, kMenu);
  std::vector<std::string> opened;
  set_folder_opener([&](const QString& f) {
    opened.push_back(f.toStdString());
    return true;
  });
  action(tray.menu(), "Open project folder")->trigger();
  EXPECT_TRUE(opened.empty()) << "no pass has found a project yet";
  const auto notes = log_.notifications();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "No active project yet: its folder can be opened after the first pass."),
            notes.end());
  // Nothing was kept yet: the area is made, so the file manager opens an empty folder.
  action(tray.menu(), "Open backup folder")->trigger();
  set_folder_opener({});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (work.path() / "backup").string());
  EXPECT_TRUE(std::filesystem::is_directory(work.path() / "backup"));
}

}  // namespace
}  // namespace zarvo
