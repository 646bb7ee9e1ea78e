// The Qt root and tray icon in process: calls from other threads reach the GUI thread, menu
// clicks reach the tray thread by label, and stop wakes a waiting tray thread.
#include <fstream>
#include <future>
#include <thread>

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "driver/driver.h"
#include "gui/gui_qt.h"
#include "qt_app.h"
#include "settings/settings.h"
#include "support/log_capture.h"

namespace zarvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Entries = std::vector<std::pair<std::string, bool>>;  // label, enabled

// Flattens the menu to label and enabled pairs in display order, so comparing two results also
// checks the order. QMenu::actions() includes separators, which would show up here as extra
// entries with an empty label.
Entries menu_of(const QMenu& menu) {
  Entries entries;
  for (QAction* a : menu.actions()) entries.emplace_back(a->text().toStdString(), a->isEnabled());
  return entries;
}

// The driver's entries as the tray shows them: the shell's open entries follow "Config".
Entries entries_of(const std::vector<MenuEntry>& menu) {
  Entries entries;
  for (const auto& e : menu) {
    entries.emplace_back(e.label, e.enabled);
    // The extra entries hang on the label, not on a position: the five entries of kMenu become
    // seven, and a menu without "Config" would stay as it is.
    if (e.label == "Config") {
      entries.emplace_back("Open project folder", true);
      entries.emplace_back("Open backup folder", true);
    }
  }
  return entries;
}

// Returns the first match, or null when no entry has the label. The tests trigger the result
// directly, so pass labels that are in the installed menu.
QAction* action(QMenu& menu, const std::string& label) {
  for (QAction* a : menu.actions())
    if (a->text().toStdString() == label) return a;
  return nullptr;
}

const std::vector<MenuEntry> kMenu = {{"ZARVO-Infrakit Ver.1.1.0.18.6", false},
                                      {"User: username not configured", false},
                                      {"Config", true},
                                      {"Sync now", true},
                                      {"Exit", true}};

TEST(Tray, NameImageAndMenuFromTheStart) {
  qt_app();
  Driver driver{Settings{}};
  QtTrayIcon icon(driver, "Vuzire", data_dir() / "logo.png", kMenu);
  EXPECT_EQ(icon.tray().toolTip().toStdString(), "Vuzire");
  EXPECT_FALSE(icon.tray().icon().isNull());
  EXPECT_EQ(icon.tray().contextMenu(), &icon.menu());
  EXPECT_EQ(menu_of(icon.menu()), entries_of(kMenu));
}

TEST(Tray, MenuInstalledFromAnotherThreadReplacesTheOldOne) {
  qt_app();
  Driver driver{Settings{}};
  QtTrayIcon icon(driver, "Vuzire", data_dir() / "logo.png", kMenu);
  auto next = kMenu;
  next[1].label = "User: anna@example.com";
  // The GUI thread is blocked in join() here, so install_menu must return without waiting for it.
  // The new menu appears once process_until lets the queued work run.
  std::thread([&] { icon.install_menu(next); }).join();
  EXPECT_TRUE(process_until([&] { return menu_of(icon.menu()) == entries_of(next); })) << menu_of(icon.menu())[1].first;
}

TEST(Tray, ClicksReachTheTrayThreadByLabelInOrder) {
  qt_app();
  Driver driver{Settings{}};
  QtTrayIcon icon(driver, "Vuzire", data_dir() / "logo.png", kMenu);
  auto clicks = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) got.push_back(icon.next_click().value_or("<none>"));
    return got;
  });
  // trigger() runs here on the GUI thread, possibly before the other thread has asked for its
  // first click. Clicks must therefore be kept until next_click fetches them.
  action(icon.menu(), "Sync now")->trigger();
  action(icon.menu(), "Config")->trigger();
  action(icon.menu(), "Exit")->trigger();
  ASSERT_EQ(clicks.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(clicks.get(), (std::vector<std::string>{"Sync now", "Config", "Exit"}));
}

TEST(Tray, StopWakesTheTrayThreadAndLaterClicksAreIgnored) {
  qt_app();
  Driver driver{Settings{}};
  QtTrayIcon icon(driver, "Vuzire", data_dir() / "logo.png", kMenu);
  auto click = std::async(std::launch::async, [&] { return icon.next_click(); });
  ASSERT_EQ(click.wait_for(100ms), std::future_status::timeout);  // waiting for a click
  // stop() has to work while the GUI thread sits in join(). Hiding the icon may need the event
  // loop, which is why visibility is checked last, through process_until.
  std::thread([&] { icon.stop(); }).join();
  ASSERT_EQ(click.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(click.get().has_value());
  // Triggered after stop(), so next_click has to come back empty at once; it runs on the test's
  // own thread, where waiting for a click would hang the test.
  action(icon.menu(), "Sync now")->trigger();
  EXPECT_FALSE(icon.next_click().has_value());
  EXPECT_TRUE(process_until([&] { return !icon.tray().isVisible(); }));
}

TEST(Tray, ImageThatCannotBeLoadedIsAnErrorNamingTheFile) {
  qt_app();
  Driver driver{Settings{}};
  test::TempDir dir;
  std::ofstream(dir.path() / "logo.png") << "not a picture";
  // Two ways to fail: a file that exists but does not decode, and a path with no file.
  for (const fs::path& image : {dir.path() / "logo.png", dir.path() / "missing.png"}) {
    try {
      QtTrayIcon icon(driver, "Vuzire", image, kMenu);
      ADD_FAILURE() << "no error for " << image;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(image.string()), std::string::npos) << e.what();
    }
  }
}

TEST(Root, PostRunsOnTheGuiThreadAndAThrowingCallbackIsLogged) {
  qt_app();
  test::LogCapture log;
  QtRoot root;
  EXPECT_FALSE(root.isVisible());
  std::thread::id ran_on;
  bool second = false;
  std::thread([&] {
    // Posted first on purpose: the second callback still has to run after this one has thrown.
    root.post([] { throw std::runtime_error("callback failed"); });
    root.post([&] {
      // Plain variables suffice, because the callback is expected to run on the thread that reads
      // them in process_until.
      ran_on = std::this_thread::get_id();
      second = true;
    });
  }).join();
  ASSERT_TRUE(process_until([&] { return second; }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(log.contains("ERROR - callback failed"));
}

TEST(Root, WindowIconFromAnImageOnly) {
  qt_app();
  test::TempDir dir;
  std::ofstream(dir.path() / "broken.png") << "not a picture";
  QtRoot root;
  // The failing loads come first, so the icon checked at the end can be put down to the good
  // image.
  EXPECT_FALSE(root.load_window_icon(dir.path() / "broken.png"));
  EXPECT_FALSE(root.load_window_icon(dir.path() / "missing.png"));
  EXPECT_TRUE(root.load_window_icon(data_dir() / "logo.png"));
  EXPECT_FALSE(root.windowIcon().isNull());
}

}  // namespace
}  // namespace zarvo::e2e
