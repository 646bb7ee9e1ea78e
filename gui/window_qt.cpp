#include "gui/window_qt.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPalette>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>

#include "account/login.h"
#include "driver/sync_status.h"

namespace zarvo {

namespace {

constexpr int kPollMs = 100;
constexpr int kViewLines = 12;
constexpr int kViewColumns = 80;
constexpr int kMinViewColumns = 50;  // below this a log line with its time and level is hard to read
constexpr int kEntryChars = 30;
constexpr int kMinEntryChars = 12;
constexpr int kCellPad = 5;
constexpr int kButtonPad = 10;

// Written once on the GUI thread at start-up, read by the tray thread at every "Config".
std::atomic<GuiRoot*> window_root{nullptr};

// The one window; GUI thread only.
App* the_app = nullptr;
// The driver whose window it is (install_window()).
std::atomic<Driver*> window_driver{nullptr};

Driver& driver() {
  Driver* d = window_driver.load();
  if (!d) throw std::logic_error("the window was not installed");
  return *d;
}

std::mutex opener_mutex;
FolderOpener folder_opener;

bool open_with_file_manager(const QString& folder) {
  // Hands the folder to the desktop's file manager and returns at once (a detached process).
  return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

QString qstr(const std::string& s) { return QString::fromStdString(s); }

// Masks password entries with "*", as the form promises, whatever the platform style's own
// mask character is, and never shows the last typed character unmasked.
class StarMaskStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* ret = nullptr) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    if (hint == SH_LineEdit_PasswordMaskDelay) return 0;
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }
};

// The log text area asks for room for 12 lines of 80 columns of its font.
class LogText : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;
  QSize sizeHint() const override {
    const int margins = static_cast<int>(2 * document()->documentMargin()) + 2 * frameWidth();
    const int scrollbar = verticalScrollBar()->sizeHint().width();
    return {fontMetrics().horizontalAdvance(QLatin1Char('0')) * kViewColumns + margins + scrollbar,
            fontMetrics().lineSpacing() * kViewLines + margins};
  }
  // However narrow the window (a small screen, 2x scaling), the view keeps a readable width.
  QSize minimumSizeHint() const override {
    const int margins = static_cast<int>(2 * document()->documentMargin()) + 2 * frameWidth();
    const int scrollbar = verticalScrollBar()->sizeHint().width();
    return {fontMetrics().horizontalAdvance(QLatin1Char('0')) * kMinViewColumns + margins + scrollbar,
            fontMetrics().lineSpacing() * 4 + margins};
  }
};

// A form entry that asks for 30 characters and gives way down to 12 when the window is narrow.
class FormEntry : public QLineEdit {
 public:
  QSize sizeHint() const override { return {chars(kEntryChars), QLineEdit::sizeHint().height()}; }
  QSize minimumSizeHint() const override { return {chars(kMinEntryChars), QLineEdit::minimumSizeHint().height()}; }

 private:
  int chars(int n) const {
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    return fontMetrics().averageCharWidth() * n + 2 * frame + 4;
  }
};

// A cell of the settings grid: `w` with `pad` pixels on each side, aligned as given (no
// alignment stretches it across the cell).
QWidget* padded(QWidget* w, int pad, Qt::Alignment align = {}) {
  auto* cell = new QWidget;
  auto* box = new QHBoxLayout(cell);
  box->setContentsMargins(pad, pad, pad, pad);
  box->setSpacing(0);
  box->addWidget(w, 0, align);
  return cell;
}

// INFO and DEBUG follow the palette (readable on a dark theme as on a light one); the warning
// colours are the same on both.
QTextCharFormat level_format(Level level, const QPalette& palette) {
  QTextCharFormat f;
  switch (level) {
    case Level::Debug: f.setForeground(palette.color(QPalette::PlaceholderText)); break;
    case Level::Info: f.setForeground(palette.color(QPalette::Text)); break;
    case Level::Warning: f.setForeground(QColor(0xff, 0xa5, 0x00)); break;  // orange
    case Level::Error: f.setForeground(QColor(Qt::red)); break;
    case Level::Critical:
      f.setForeground(QColor(Qt::red));
      f.setFontUnderline(true);
      break;
  }
  return f;
}

void append_record(QPlainTextEdit* text, const LogRecord& record) {
  QTextCursor cursor(text->document());
  cursor.movePosition(QTextCursor::End);
  // Programmatic inserts bypass read-only mode, so the area stays read-only for the user throughout.
  cursor.insertText(qstr(format_view_line(record)) + QLatin1Char('\n'), level_format(record.level, text->palette()));
}

bool is_fixed_width(const QFont& font) {
  // Judged by the glyphs: some monospace families (with double-width glyphs for wide
  // scripts) are not flagged as fixed pitch by the font database.
  const QFontMetrics fm(font);
  return fm.horizontalAdvance(QLatin1Char('i')) == fm.horizontalAdvance(QLatin1Char('W'));
}

// The platform's standard fixed-width font, or the monospace family where the platform
// configures none and answers with a proportional font.
QFont fixed_width_font() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  if (is_fixed_width(font)) return font;
  font.setFamilies({QStringLiteral("monospace")});
  font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
  font.setFixedPitch(true);
  return font;
}

void scroll_to_end(QPlainTextEdit* text) { text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum()); }

}  // namespace

// ---------------------------------------------------------------------------------------------

void install_window(Driver& driver, GuiRoot* root) {
  window_root = root;
  window_driver = &driver;
  driver.on_logger = [] { on_logger(); };
}

void on_logger() {
  GuiRoot* root = window_root.load();
  Driver* d = window_driver.load();
  if (!root && d) root = d->root;
  if (!root) return;
  root->post([] { show_logger(); });
}

void show_logger() {
  if (!driver().loggerOpen || !the_app) {
    the_app = new App;
    driver().loggerOpen = true;
  }
  App* app = the_app;
  app->setWindowState(app->windowState() & ~Qt::WindowMinimized);
  app->show();
  app->raise();
  app->activateWindow();
}

App* current_app() { return the_app; }

void set_folder_opener(FolderOpener opener) {
  std::lock_guard lock(opener_mutex);
  folder_opener = std::move(opener);
}

QString log_folder() {
  // The folder of the log file in use; before the log is set up, the one it will be made in.
  std::filesystem::path folder = log_file_path().parent_path();
  const std::filesystem::path& workdir = driver().settings().workdir;
  if (folder.empty()) folder = (workdir.empty() ? std::filesystem::current_path() : workdir) / "logs";
  return QString::fromStdString(folder.string());
}

// ---------------------------------------------------------------------------------------------

ConsoleUi::ConsoleUi(QGroupBox* frame) : QObject(frame), frame_(frame) {
  text_ = new LogText(frame);
  text_->setReadOnly(true);
  text_->setFont(fixed_width_font());
  // Long lines wrap at the edge, character by character, instead of scrolling sideways.
  text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text_->setWordWrapMode(QTextOption::WrapAnywhere);
  text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text_->setUndoRedoEnabled(false);
  // The view keeps as many records as the store does (plus the empty last line).
  text_->setMaximumBlockCount(static_cast<int>(kLogStorageMax) + 1);

  auto* grid = new QGridLayout(frame);
  grid->addWidget(text_, 0, 0);
  grid->setRowStretch(0, 1);
  grid->setColumnStretch(0, 1);

  timer_ = new QTimer(this);
  timer_->setInterval(kPollMs);
  connect(timer_, &QTimer::timeout, this, &ConsoleUi::poll_log_queue);

  // Attach, schedule, load: all on the GUI thread in one go, the same thread that drains the
  // log channel. Records stored before this point come from the store; every later one comes
  // through the display queue, so each record is shown exactly once.
  QueueHandler::attach([this](const LogRecord& record) {
    if (queue_.size() < kDisplayQueueMax) queue_.push_back(record);
  });
  attached_ = true;
  timer_->start();
  load_previous_logs();
}

ConsoleUi::~ConsoleUi() { stop(); }

void ConsoleUi::stop() {
  if (timer_) timer_->stop();
  if (attached_) {
    QueueHandler::detach();
    attached_ = false;
  }
  queue_.clear();
}

void ConsoleUi::load_previous_logs() {
  for (const LogRecord& record : stored_records()) append_record(text_, record);
  scroll_to_end(text_);
}

void ConsoleUi::display(const LogRecord& record) {
  append_record(text_, record);
  scroll_to_end(text_);
}

void ConsoleUi::poll_log_queue() {
  if (!frame_) {
    stop();
    return;
  }
  while (!queue_.empty()) {
    LogRecord record = std::move(queue_.front());
    queue_.pop_front();
    display(record);
  }
}

// ---------------------------------------------------------------------------------------------

App::App() {
  setWindowTitle(qstr("ZARVO Infrakit Sync - " + driver().settings().version));
  QPixmap logo;
  if (logo.load(QString::fromStdString((driver().settings().workdir / "logo.png").string())))
    setWindowIcon(QIcon(logo));
  else if (!QApplication::windowIcon().isNull())
    setWindowIcon(QApplication::windowIcon());

  auto* outer = new QGridLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* vertical = new QSplitter(Qt::Vertical, this);
  outer->addWidget(vertical, 0, 0);
  outer->setRowStretch(0, 1);
  outer->setColumnStretch(0, 1);

  auto* horizontal = new QSplitter(Qt::Horizontal);
  horizontal->setChildrenCollapsible(false);
  vertical->addWidget(horizontal);

  logger_frame_ = new QGroupBox(QStringLiteral("Logger"));
  config_frame_ = new QGroupBox(QStringLiteral("Config"));
  horizontal->addWidget(logger_frame_);
  horizontal->addWidget(config_frame_);
  horizontal->setStretchFactor(0, 1);
  horizontal->setStretchFactor(1, 1);
  horizontal->setSizes({1, 1});

  // The settings form.
  const Config cfg = getConfigOrNone(driver().settings().workdir);

  auto* grid = new QGridLayout(config_frame_);
  grid->setSpacing(0);
  for (int c = 0; c < 2; ++c) grid->setColumnStretch(c, 1);
  // The rows stay together at the top when the window grows: the space goes below the buttons.
  grid->setRowStretch(5, 1);

  auto add_row = [&](int row, const char* label) {
    auto* entry = new FormEntry;
    grid->addWidget(padded(new QLabel(QString::fromLatin1(label)), kCellPad, Qt::AlignRight | Qt::AlignVCenter), row, 0);
    grid->addWidget(padded(entry, kCellPad, Qt::AlignLeft | Qt::AlignVCenter), row, 1);
    return entry;
  };
  username_ = add_row(0, "Username:");
  password_ = add_row(1, "Password:");
  interval_ = add_row(2, "Sync time(s):");

  auto* mask = new StarMaskStyle;
  mask->setParent(password_);
  password_->setStyle(mask);
  password_->setEchoMode(QLineEdit::Password);

  username_->setText(qstr(cfg.username));
  password_->setText(qstr(cfg.password));
  // No usable interval shows as an empty entry, ready to be typed in.
  interval_->setText(qstr(cfg.interval ? *cfg.interval : std::string()));

  loop_ = new QLabel;
  loop_->setWordWrap(true);  // the form keeps its width
  grid->addWidget(padded(loop_, kCellPad, Qt::AlignLeft | Qt::AlignVCenter), 3, 0, 1, 2);
  refresh_loop_state();
  auto* loop_timer = new QTimer(this);
  loop_timer->setInterval(1000);
  connect(loop_timer, &QTimer::timeout, this, &App::refresh_loop_state);
  loop_timer->start();

  save_ = new QPushButton(QStringLiteral("Save config"));
  open_logs_ = new QPushButton(QStringLiteral("Open Logfile"));
  grid->addWidget(padded(save_, kButtonPad), 4, 0);
  grid->addWidget(padded(open_logs_, kButtonPad), 4, 1);
  connect(save_, &QPushButton::clicked, this, &App::save_config);
  connect(open_logs_, &QPushButton::clicked, this, &App::logfile);

  console_ = new ConsoleUi(logger_frame_);
  // Keyboard users start in the form; Tab walks the entries, then the buttons.
  setTabOrder(username_, password_);
  setTabOrder(password_, interval_);
  setTabOrder(interval_, save_);
  setTabOrder(save_, open_logs_);
  username_->setFocus();

  auto* quit_key = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Q")), this);
  quit_key->setContext(Qt::WindowShortcut);
  connect(quit_key, &QShortcut::activated, this, &App::quit);

  // Enter in an entry saves, Esc closes the window (as its close button does).
  for (QLineEdit* entry : {username_, password_, interval_})
    connect(entry, &QLineEdit::returnPressed, this, &App::save_config);
  auto* close_key = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  close_key->setContext(Qt::WindowShortcut);
  connect(close_key, &QShortcut::activated, this, &App::hide_window);

  // The first size: what the contents ask for, within the screen, and never below what keeps
  // the log pane readable (its minimum) beside the whole form.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QSize room = screen->availableSize() * 9 / 10;
    resize(sizeHint().boundedTo(room).expandedTo(minimumSizeHint()));
  }
}

App::~App() {
  if (the_app == this) {
    the_app = nullptr;
    driver().loggerOpen = false;
  }
}

void App::save_config() {
  // The entries keep what was typed whatever the outcome, so a failed save can be repeated.
  ::zarvo::save_config(driver().settings().workdir, username_->text().toStdString(), password_->text().toStdString(),
                       interval_->text().toStdString());
}

void App::refresh_loop_state() {
  const QString text = qstr(loop_line(driver().status().snapshot()));
  if (loop_->text() != text) loop_->setText(text);
}

void open_folder(const QString& folder) {
  FolderOpener opener;
  {
    std::lock_guard lock(opener_mutex);
    opener = folder_opener;
  }
  const bool started = opener ? opener(folder) : open_with_file_manager(folder);
  if (!started) log_window(Level::Debug, "File manager did not start for " + folder.toStdString());
}

void App::logfile() { open_folder(log_folder()); }

void App::hide_window() { hide(); }

void App::quit() {
  driver().loggerOpen = false;
  if (the_app == this) the_app = nullptr;
  console_->stop();
  hide();
  deleteLater();
}

void App::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide_window();
}

}  // namespace zarvo
