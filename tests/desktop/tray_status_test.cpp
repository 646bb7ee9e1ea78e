// The tray icon following the sync status and the mass-deletion guard, on the offscreen
// platform: the state's icon and tool tip, and the entry "Allow N held-back deletions" that is
// there only while deletions are held back and sets the allowance for the next pass.
#include <QAction>
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QMenu>

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "driver/sync_status.h"
#include "gui/gui_qt.h"
#include "support/log_capture.h"

namespace zarvo {
namespace {

const std::filesystem::path kLogo = std::filesystem::path(ZARVO_SOURCE_DIR) / "data" / "logo.png";

const std::vector<MenuEntry> kMenu = {{"ZARVO-Infrakit Ver.1.1.0.18.6", false},
                                      {"User: max@site.example", false},
                                      {"Config", true},
                                      {"Sync now", true},
                                      {"Exit", true}};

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
  // The menu stays the driver's.
  EXPECT_EQ(labels(icon().menu()).size(), kMenu.size());
}

TEST_F(TrayStatus, GuardEntryOnlyWhileDeletionsAreHeldBackAndItAllowsThem) {
  refresh();
  EXPECT_EQ(labels(icon().menu()).size(), 5u);

  guard().held_back = 7;
  refresh();
  auto menu = labels(icon().menu());
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_EQ(menu.back(), "Allow 7 held-back deletions");
  EXPECT_EQ(QtTrayIcon::allow_label(7), "Allow 7 held-back deletions");

  // A new menu from the driver (a changed user name) keeps the entry, last.
  auto next = kMenu;
  next[1].label = "User: anna@site.example";
  icon().install_menu(next);
  refresh();
  menu = labels(icon().menu());
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_EQ(menu[1], "User: anna@site.example");
  EXPECT_EQ(menu.back(), "Allow 7 held-back deletions");

  // The count of a later pass shows in the label.
  guard().held_back = 9;
  refresh();
  EXPECT_EQ(labels(icon().menu()).back(), "Allow 9 held-back deletions");

  icon().menu().actions().back()->trigger();
  EXPECT_TRUE(guard().allowed);
  refresh();
  EXPECT_EQ(labels(icon().menu()).size(), 5u) << "allowed: the entry goes";
  EXPECT_TRUE(log_.contains("INFO - Held-back deletions allowed: the next pass applies 9 of them."));

  // The next pass applied them and cleared both: nothing to show, nothing allowed.
  guard().allowed = false;
  guard().held_back = 0;
  refresh();
  EXPECT_EQ(labels(icon().menu()).size(), 5u);
  EXPECT_FALSE(guard().allowed);
}

}  // namespace
}  // namespace zarvo
