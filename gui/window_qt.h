// The log and settings window: the log view (ConsoleUi) beside the settings form, inside one
// top-level window (App).
//
// Threads: everything here runs on the GUI thread except on_logger(), which any thread may
// call; it only posts show_logger() onto the GUI thread through the GUI root. At most one App
// exists at a time; the driver's loggerOpen is true while it exists.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "driver/driver.h"
#include "log/logger.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace zarvo {

// Makes on_logger() the action of the "Config" menu entry of `driver` (its on_logger), whose
// settings and flags the window uses from then on. `root` is where show_logger() is posted;
// nullptr means the driver's root as it stands at click time. Call on the GUI thread during
// start-up.
void install_window(Driver& driver, GuiRoot* root = nullptr);

// Action of "Config". Any thread: posts show_logger() as a zero-delay callback onto the GUI
// thread and returns. Does nothing when no GUI root exists.
void on_logger();

// GUI thread: builds the window when none exists (loggerOpen false), then shows it, restoring
// it when it is hidden or minimised, and raises it.
void show_logger();

// The window that show_logger() built, or nullptr when none exists (after quit()).
class App;
App* current_app();

// Opens a folder with the platform's file manager and returns without waiting; false when the
// file manager could not be started. Replaceable for tests.
using FolderOpener = std::function<bool(const QString& folder)>;
void set_folder_opener(FolderOpener opener);
// Opens `folder` with the opener set (else the file manager); DEBUG line when it did not start.
void open_folder(const QString& folder);

// The log view: a read-only, fixed-width text area 12 lines high and the display queue that
// QueueHandler fills while the view is attached.
class ConsoleUi : public QObject {
  Q_OBJECT
 public:
  // Builds the text area inside `frame`, attaches the display queue, schedules the first poll
  // and shows every stored record, in one go, so that each record appears exactly once.
  explicit ConsoleUi(QGroupBox* frame);
  ~ConsoleUi() override;  // detaches the display queue

  // Every stored record of the log view, in order.
  void load_previous_logs();
  // Appends one record as a line in its level's colour and scrolls to the newest line.
  void display(const LogRecord& record);
  // Shows every waiting record of the display queue; reschedules itself every 100 ms while the
  // frame exists.
  void poll_log_queue();
  // Stops polling and detaches the display queue (the window is being discarded).
  void stop();

  QPlainTextEdit* text() const { return text_; }

  // Records the display queue holds at most; a record beyond it is dropped for the view only.
  static constexpr std::size_t kDisplayQueueMax = 10000;

 private:
  QPointer<QGroupBox> frame_;
  QPlainTextEdit* text_ = nullptr;
  QTimer* timer_ = nullptr;
  std::deque<LogRecord> queue_;
  bool attached_ = false;
};

// The window: title "ZARVO Infrakit Sync - " + version, the frames "Logger" and "Config"
// side by side in a draggable split, the settings form and its two buttons.
class App : public QWidget {
  Q_OBJECT
 public:
  App();
  ~App() override;

  // "Save config": applies the save rules to the three entries as typed.
  void save_config();
  // "Open Logfile": opens the folder that holds the log file.
  void logfile();
  // The close button: hides the window; its contents and its polling stay.
  void hide_window();
  // Ctrl+Q: discards the window (loggerOpen false, polling stopped, view detached).
  void quit();

  QLineEdit* username_entry() const { return username_; }
  QLineEdit* password_entry() const { return password_; }
  QLineEdit* interval_entry() const { return interval_; }
  // Whether the sync loop runs or is stopped, and what "Sync now" does now.
  QLabel* loop_label() const { return loop_; }
  void refresh_loop_state();
  QPushButton* save_button() const { return save_; }
  QPushButton* logfile_button() const { return open_logs_; }
  QGroupBox* logger_frame() const { return logger_frame_; }
  QGroupBox* config_frame() const { return config_frame_; }
  ConsoleUi* console() const { return console_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QGroupBox* logger_frame_ = nullptr;
  QGroupBox* config_frame_ = nullptr;
  QLineEdit* username_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* interval_ = nullptr;
  QLabel* loop_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* open_logs_ = nullptr;
  ConsoleUi* console_ = nullptr;
};

// The folder that "Open Logfile" opens: the one that holds the log file in use (the "logs"
// folder of the working folder).
QString log_folder();

}  // namespace zarvo
