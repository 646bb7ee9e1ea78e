// The log and settings window on the offscreen platform: one window however often "Config"
// is chosen, every record shown exactly once across close, Ctrl+Q and rebuild, the settings
// form and its save rules, and the level colours of the log view.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/login.h"
#include "driver/driver.h"
#include "gui/window_qt.h"
#include "log/logger.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zarvo {
namespace {

using ::testing::ElementsAre;

// A GUI root like the agent's: callbacks posted from any thread run later on the GUI thread.
class QueuedRoot : public GuiRoot {
 public:
  void post(std::function<void()> callback) override {
    QMetaObject::invokeMethod(qApp, std::move(callback), Qt::QueuedConnection);
  }
};

bool wait_until(const std::function<bool()>& done, int timeout_ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Lets deleteLater() of a discarded window happen.
void flush_deletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

using test::slurp;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg) old_xdg_ = xdg;
    // The password key and config.txt go into the test's own folder, never the user's.
    setenv("XDG_CONFIG_HOME", (dir() / "xdg").c_str(), 1);
    std::filesystem::current_path(dir());
    Settings settings;
    settings.workdir = dir();
    settings.data_root = dir() / "data";
    driver_.emplace(std::move(settings));
    driver_->root = &root_;
    install_window(*driver_, &root_);
    set_folder_opener([this](const QString& folder) {
      opened_.push_back(folder.toStdString());
      return true;
    });
  }

  void TearDown() override {
    if (App* app = current_app()) app->quit();
    flush_deletes();
    set_folder_opener(nullptr);
    install_window(*driver_, nullptr);
    driver_->root = nullptr;
    std::filesystem::current_path(old_cwd_);
    if (old_xdg_)
      setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }

  const std::filesystem::path& dir() { return log_.dir(); }
  std::filesystem::path config_file() { return dir() / "config.txt"; }

  // Logs through the real channel: queued, then drained into the store and the attached view.
  void log(Level level, const std::string& text) {
    log_window(level, text);
    poll_messages();
  }

  // "Config" as the tray thread chooses it, then the GUI thread runs what it posted.
  App* choose_config() {
    std::thread tray([this] { driver_->on_logger(); });
    tray.join();
    // Posted callbacks run in order: once this marker has run, so has the click's.
    bool handled = false;
    root_.post([&handled] { handled = true; });
    EXPECT_TRUE(wait_until([&] { return handled; }));
    EXPECT_TRUE(current_app() && current_app()->isVisible());
    return current_app();
  }

  // The messages of the view's lines (the view line without its time stamp and level).
  static std::vector<std::string> view_lines(App* app) {
    std::vector<std::string> out;
    QTextDocument* doc = app->console()->text()->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
      if (b == doc->lastBlock() && b.text().isEmpty()) break;
      out.push_back(b.text().toStdString());
    }
    return out;
  }

  // Waits until the view polled its queue (it runs every 100 ms), then gives the messages.
  static std::vector<std::string> view_messages(App* app, std::size_t expected) {
    wait_until([&] { return view_lines(app).size() >= expected; });
    std::vector<std::string> out;
    for (const auto& line : view_lines(app)) {
      // "YYYY-MM-DD HH:MM:SS,mmm: LEVEL message"
      auto colon = line.find(": ", 23);
      auto blank = colon == std::string::npos ? std::string::npos : line.find(' ', colon + 2);
      out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
  }

  test::LogCapture log_;
  QueuedRoot root_;
  std::optional<Driver> driver_;  // the window's settings and flags
  std::vector<std::string> opened_;

 private:
  std::filesystem::path old_cwd_;
  std::optional<std::string> old_xdg_;
};

// ---------------------------------------------------------------------------------------------
// One window, every record exactly once

TEST_F(WindowTest, ConfigIsBuiltOnTheGuiThreadOnlyWhenItRunsThePostedCallback) {
  std::thread tray([this] { driver_->on_logger(); });
  tray.join();
  // The click only posted the callback; nothing is built until the GUI thread runs it.
  EXPECT_EQ(current_app(), nullptr);
  EXPECT_FALSE(driver_->loggerOpen);

  ASSERT_TRUE(wait_until([] { return current_app() != nullptr; }));
  EXPECT_EQ(current_app()->thread(), QCoreApplication::instance()->thread());
  EXPECT_TRUE(driver_->loggerOpen);
  EXPECT_EQ(current_app()->windowTitle().toStdString(), "ZARVO Infrakit Sync - " + driver_->settings().version);
}

TEST_F(WindowTest, ConfigManyTimesGivesOneWindowAndNoLineTwice) {
  log(Level::Info, "before one");
  log(Level::Warning, "before two");

  App* first = choose_config();
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(choose_config(), first);
    log(Level::Info, "during " + std::to_string(i));
  }

  int apps = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<App*>(w)) ++apps;
  EXPECT_EQ(apps, 1);
  EXPECT_THAT(view_messages(first, 6),
              ElementsAre("before one", "before two", "during 0", "during 1", "during 2", "during 3"));
}

TEST_F(WindowTest, CloseHidesAndConfigShowsTheSameWindowWithTheLinesLoggedMeanwhile) {
  log(Level::Info, "first");
  App* app = choose_config();
  ASSERT_NE(app, nullptr);

  app->close();
  EXPECT_FALSE(app->isVisible());
  EXPECT_TRUE(driver_->loggerOpen);
  EXPECT_EQ(current_app(), app);

  // The view keeps polling while hidden.
  log(Level::Error, "while hidden");
  EXPECT_THAT(view_messages(app, 2), ElementsAre("first", "while hidden"));

  EXPECT_EQ(choose_config(), app);
  EXPECT_TRUE(app->isVisible());
  EXPECT_THAT(view_messages(app, 2), ElementsAre("first", "while hidden"));
}

TEST_F(WindowTest, CtrlQDiscardsTheWindowAndConfigRebuildsItWithEveryStoredLine) {
  log(Level::Info, "one");
  QPointer<App> old = choose_config();
  ASSERT_TRUE(old);
  ASSERT_TRUE(QTest::qWaitForWindowActive(old.data()));
  log(Level::Info, "two");
  EXPECT_THAT(view_messages(old, 2), ElementsAre("one", "two"));

  QTest::keyClick(old.data(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_FALSE(driver_->loggerOpen);
  EXPECT_EQ(current_app(), nullptr);
  flush_deletes();
  EXPECT_TRUE(old.isNull());

  // Logged while no view is attached: stored, and shown by the next window.
  log(Level::Critical, "three");

  App* fresh = choose_config();
  ASSERT_NE(fresh, nullptr);
  log(Level::Info, "four");
  EXPECT_THAT(view_messages(fresh, 4), ElementsAre("one", "two", "three", "four"));
}

// ---------------------------------------------------------------------------------------------
// The log view

TEST_F(WindowTest, EachLineHasTheViewFormatAndItsLevelsColour) {
  struct Case {
    Level level;
    QColor colour;
    bool underlined;
  };
  // A dark theme: DEBUG and INFO follow the palette, so they stay readable on it.
  QPalette dark = QApplication::palette();
  dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
  dark.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
  const QPalette before = QApplication::palette();
  QApplication::setPalette(dark);
  struct RestorePalette {
    QPalette p;
    ~RestorePalette() { QApplication::setPalette(p); }
  } restore{before};
  const std::vector<Case> cases = {
      {Level::Debug, QColor(0x90, 0x90, 0x90), false},   {Level::Info, QColor(0xee, 0xee, 0xee), false},
      {Level::Warning, QColor(0xff, 0xa5, 0x00), false}, {Level::Error, QColor(Qt::red), false},
      {Level::Critical, QColor(Qt::red), true},
  };
  // Half the records are stored before the window exists, half arrive through the display
  // queue: both paths must style alike.
  log(Level::Debug, "stored debug");
  log(Level::Critical, "stored critical");
  App* app = choose_config();
  ASSERT_NE(app, nullptr);
  for (const Case& c : cases) log(c.level, std::string("live ") + level_name(c.level));
  ASSERT_EQ(view_messages(app, 7).size(), 7u);

  const std::vector<LogRecord> records = stored_records();
  ASSERT_EQ(records.size(), 7u);

  QTextDocument* doc = app->console()->text()->document();
  QTextBlock block = doc->begin();
  for (const LogRecord& r : records) {
    ASSERT_TRUE(block.isValid());
    SCOPED_TRACE(r.message);
    EXPECT_EQ(block.text().toStdString(), format_view_line(r));
    const Case* c = nullptr;
    for (const Case& k : cases)
      if (k.level == r.level) c = &k;
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(block.begin().atEnd());
    const QTextCharFormat f = block.begin().fragment().charFormat();
    EXPECT_EQ(f.foreground().color(), c->colour);
    EXPECT_EQ(f.fontUnderline(), c->underlined);
    block = block.next();
  }
}

TEST_F(WindowTest, LogViewIsReadOnlyFixedWidthAndTwelveLinesHigh) {
  App* app = choose_config();
  ASSERT_NE(app, nullptr);
  QPlainTextEdit* text = app->console()->text();
  EXPECT_TRUE(text->isReadOnly());
  const QFontMetrics fm(text->font());
  EXPECT_EQ(fm.horizontalAdvance(QLatin1Char('i')), fm.horizontalAdvance(QLatin1Char('W')));
  const int line = text->fontMetrics().lineSpacing();
  EXPECT_GE(text->sizeHint().height(), 12 * line);
  EXPECT_LT(text->sizeHint().height(), 13 * line);

  // Typing into the view changes nothing.
  log(Level::Info, "kept");
  view_messages(app, 1);
  text->setFocus();
  QTest::keyClicks(text, "typed");
  EXPECT_THAT(view_messages(app, 1), ElementsAre("kept"));
}

TEST_F(WindowTest, LoggerAndConfigShareExtraWidthEqually) {
  App* app = choose_config();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->logger_frame()->title().toStdString(), "Logger");
  EXPECT_EQ(app->config_frame()->title().toStdString(), "Config");
  app->resize(1400, 500);
  QCoreApplication::processEvents();
  const QRect left = app->logger_frame()->geometry();
  const QRect right = app->config_frame()->geometry();
  EXPECT_LT(left.right(), right.left());

  app->resize(1800, 500);
  QCoreApplication::processEvents();
  EXPECT_NEAR(app->logger_frame()->width() - left.width(), 200, 10);
  EXPECT_NEAR(app->config_frame()->width() - right.width(), 200, 10);
}

// At the first size the log pane is readable (50 columns at least) and the window fits the
// screen; also under QT_SCALE_FACTOR=2 (CTest runs this test a second time so).
TEST_F(WindowTest, LogPaneIsReadableAndTheWindowFitsTheScreen) {
  App* app = choose_config();
  ASSERT_NE(app, nullptr);
  QCoreApplication::processEvents();
  QPlainTextEdit* text = app->console()->text();
  const int column = text->fontMetrics().horizontalAdvance(QLatin1Char('0'));
  EXPECT_GE(text->viewport()->width(), 50 * column) << "log pane " << text->viewport()->width() << " px";
  const QSize room = QGuiApplication::primaryScreen()->availableSize();
  EXPECT_LE(app->frameGeometry().width(), room.width());
  EXPECT_LE(app->frameGeometry().height(), room.height());
  // The form is whole beside it.
  EXPECT_GE(app->interval_entry()->width(), app->interval_entry()->minimumSizeHint().width());
}

TEST_F(WindowTest, FormRowsStayTogetherWhenTheWindowGrows) {
  App* app = choose_config();
  ASSERT_NE(app, nullptr);
  auto gaps = [&] {
    QCoreApplication::processEvents();
    const int u = app->username_entry()->mapTo(app, QPoint()).y();
    const int p = app->password_entry()->mapTo(app, QPoint()).y();
    const int i = app->interval_entry()->mapTo(app, QPoint()).y();
    const int b = app->save_button()->mapTo(app, QPoint()).y();
    return std::vector<int>{p - u, i - p, b - i};
  };
  app->resize(app->width(), 400);
  const auto small = gaps();
  app->resize(app->width(), 1200);
  EXPECT_EQ(gaps(), small);
}

// ---------------------------------------------------------------------------------------------
// The settings form

TEST_F(WindowTest, EnterSavesAndEscClosesTheWindow) {
  App* app = choose_config();
  ASSERT_NE(app, nullptr);
  app->username_entry()->setText("anna@site.example");
  app->password_entry()->setText("pw 1");
  app->interval_entry()->setText("120");
  QTest::keyClick(app->password_entry(), Qt::Key_Return);
  EXPECT_EQ(log_.notifications(), std::vector<std::string>{"Saved!"});
  EXPECT_EQ(split(slurp(config_file()), ';')[2], "120");

  // Enter in an entry applies the rules as "Save config" does.
  app->password_entry()->clear();
  QTest::keyClick(app->interval_entry(), Qt::Key_Enter);
  EXPECT_EQ(log_.notifications().back(), "The password must be filled in");

  app->activateWindow();
  QTest::keyClick(app, Qt::Key_Escape);
  EXPECT_FALSE(app->isVisible());
  EXPECT_TRUE(driver_->loggerOpen) << "Esc hides the window as its close button does";
  EXPECT_EQ(current_app(), app);
}

TEST_F(WindowTest, FormWithoutSettingsShowsAnEmptySyncTimeAndSavingItAsksForIt) {
  App* app = choose_config();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->username_entry()->text().toStdString(), "");
  EXPECT_EQ(app->password_entry()->text().toStdString(), "");
  EXPECT_EQ(app->interval_entry()->text().toStdString(), "");
  // The window says what the loop does, as the tool tip does.
  EXPECT_EQ(app->loop_label()->text().toStdString(), loop_line(driver_->status().snapshot()));

  app->username_entry()->setText("max@example.com");
  app->password_entry()->setText("secret");
  QTest::mouseClick(app->save_button(), Qt::LeftButton);
  EXPECT_THAT(log_.notifications(), ElementsAre("Sync time must be filled in"));
  EXPECT_FALSE(std::filesystem::exists(config_file()));

  driver_->status().stopped();
  app->refresh_loop_state();
  EXPECT_EQ(app->loop_label()->text().toStdString(), "Loop: stopped (Sync now starts it)");
}

TEST_F(WindowTest, FormIsFilledFromTheSettingsAndMasksThePassword) {
  {
    std::ofstream out(config_file(), std::ios::binary);
    out << "max@example.com;plain pass;300";
  }
  App* app = choose_config();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->username_entry()->text().toStdString(), "max@example.com");
  EXPECT_EQ(app->password_entry()->text().toStdString(), "plain pass");
  EXPECT_EQ(app->password_entry()->displayText().toStdString(), "**********");
  EXPECT_EQ(app->interval_entry()->text().toStdString(), "300");
}

TEST_F(WindowTest, SaveConfigAppliesTheRulesInOrderAndKeepsTheEntries) {
  struct Case {
    const char* user;
    const char* password;
    const char* interval;
    const char* notification;
    bool written;
    const char* stored_interval = "";  // as written: the digits without blanks
  };
  const char* const not_seconds = "Sync time must be a whole number of seconds from 1 to 31536000";
  const std::vector<Case> cases = {
      {"", "", "", "Username is not valid.", false},
      {"", "pw", "60", "Username is not valid.", false},
      {"max", "", "60", "The password must be filled in", false},
      {"max", "pw", "-1", "Sync time must be filled in", false},
      {"max", "pw", "", "Sync time must be filled in", false},
      {"max", "pw", "-2", not_seconds, false},
      {"max", "p;w x", "abc", not_seconds, false},
      {"max", "pw", "2O", not_seconds, false},
      {"max", "pw", "0", not_seconds, false},
      {" max ", "pw", " 60 ", "Saved!", true, "60"},
      {"max", "p;w x", "45", "Saved!", true, "45"},
      {"jörg@bau.de", "pässwört €", "300", "Saved!", true, "300"},
  };
  const std::string before = "old;old-password;300";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "|" + c.password + "|" + c.interval);
    {
      std::ofstream out(config_file(), std::ios::binary | std::ios::trunc);
      out << before;
    }
    App* app = choose_config();
    ASSERT_NE(app, nullptr);
    log_.notifications();
    const std::size_t seen = log_.notifications().size();

    app->username_entry()->setText(c.user);
    app->password_entry()->setText(c.password);
    app->interval_entry()->setText(c.interval);
    QTest::mouseClick(app->save_button(), Qt::LeftButton);

    const auto notes = log_.notifications();
    ASSERT_EQ(notes.size(), seen + 1);
    EXPECT_EQ(notes.back(), c.notification);
    EXPECT_EQ(app->username_entry()->text().toStdString(), c.user);
    EXPECT_EQ(app->password_entry()->text().toStdString(), c.password);
    EXPECT_EQ(app->interval_entry()->text().toStdString(), c.interval);

    const std::string content = slurp(config_file());
    if (!c.written) {
      EXPECT_EQ(content, before);
      continue;
    }
    const auto fields = split(content, ';');
    ASSERT_EQ(fields.size(), 3u) << content;
    EXPECT_EQ(fields[0], c.user);
    EXPECT_EQ(fields[2], c.stored_interval);
    // A short password may turn up in the base64 text by chance; long ones may not.
    if (std::string(c.password).size() >= 6) {
      EXPECT_EQ(content.find(c.password), std::string::npos) << "password stored in the clear";
    }
    EXPECT_THAT(fields[1], ::testing::StartsWith("enc1:"));
    const Config back = getConfig(dir());
    EXPECT_EQ(back.username, c.user);
    EXPECT_EQ(back.password, c.password);
    ASSERT_TRUE(back.interval.has_value());
    EXPECT_EQ(*back.interval, c.stored_interval);
  }
}

TEST_F(WindowTest, OpenLogfileOpensTheFolderOfTheLogFile) {
  App* app = choose_config();
  ASSERT_NE(app, nullptr);
  QTest::mouseClick(app->logfile_button(), Qt::LeftButton);
  EXPECT_THAT(opened_, ElementsAre(log_file_path().parent_path().string()));

  // A file manager that cannot start leaves the window as it is.
  set_folder_opener([](const QString&) { return false; });
  QTest::mouseClick(app->logfile_button(), Qt::LeftButton);
  EXPECT_EQ(current_app(), app);
  EXPECT_TRUE(app->isVisible());
}

}  // namespace
}  // namespace zarvo
