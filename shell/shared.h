// The process-wide state: events and channels, fixed settings, login and iteration fields,
// driver flags and the two GUI objects. Created once before any thread starts and alive for
// the whole process.
//
// Threads: the login and iteration fields are written only by the sync driver thread. The
// driver flags are written by the tray and driver threads and are atomics; the three events
// order their hand-over. log_storage is guarded by log_lock.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/queue.h"
#include "ui/logger.h"

namespace zarvo {

// One entry of the tray menu.
struct MenuEntry {
  std::string label;
  bool enabled = true;
};

// The tray icon as the core sees it. The Qt implementation accepts every call from any thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the menu (called by the sync driver thread at every pass).
  virtual void install_menu(std::vector<MenuEntry> entries) = 0;
  // Shows the icon (called once by icon_thread).
  virtual void show() = 0;
  // Removes the icon and ends icon_thread.
  virtual void stop() = 0;
  // Blocks until the next menu click and returns its label, or nothing once stopped.
  virtual std::optional<std::string> next_click() = 0;
};

// The GUI root as the core sees it: a way to run a callback on the GUI thread.
class GuiRoot {
 public:
  virtual ~GuiRoot() = default;
  virtual void post(std::function<void()> callback) = 0;
};

// The log view's store keeps this many records; older ones stay in the log file only.
inline constexpr std::size_t kLogStorageMax = 20000;

struct Shared {
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Synchronisation objects and channels
  Event condition;  // stop request
  Event running;    // the sync loop is active or wanted
  Event sync_time;  // wakes the interval wait
  BlockingQueue<LogItem> message_queue;
  BlockingQueue<std::string> notification_queue;
  std::deque<LogRecord> log_storage;  // newest kLogStorageMax records
  std::mutex log_lock;

  // Fixed settings (load_settings() fills them from ZARVO_* variables)
  std::string version = "1.1.0.18.6";
  std::string baseUrl = "https://app.infrakit.com/kuura";
  std::string nameOrdnerZARVOPilotData = "00 ZARVO-PILOT-DATA";
  std::filesystem::path data_root;  // ZARVO_DATA_ROOT
  std::filesystem::path pathActiveProjectNavi;
  std::filesystem::path pathActiveMaschine;
  std::filesystem::path pathActiveProjectGeo;
  std::string local_ip = "127.0.0.1";
  int port = 10040;
  double gnss_timeout = 5;             // ZARVO_GNSS_TIMEOUT: seconds for the feed's connection and read
  int duplicated = -1;
  std::string organization_uuid;       // ZARVO_ORGANIZATION_UUID
  std::string serial_override;         // ZARVO_SERIAL
  std::filesystem::path ca_bundle_source;  // ZARVO_CA_BUNDLE: base bundle the agent's own is built from
  std::filesystem::path hosts_file = "/etc/hosts";  // ZARVO_HOSTS_FILE
  std::filesystem::path lock_file;     // ZARVO_LOCK_FILE: one more single-instance lock (tests); empty: none
  std::string amazon_root_ca_url = "https://www.amazontrust.com/repository/";  // ZARVO_ROOT_CA_URL
  int upload_concurrency = 16;         // ZARVO_UPLOAD_CONCURRENCY
  double converter_timeout = 600;      // ZARVO_CONVERTER_TIMEOUT: seconds a DG1 conversion may run
  int backup_max_age_days = 30;        // ZARVO_BACKUP_MAX_AGE_DAYS: copies in backup/ older than this go
  int backup_max_mb = 1024;            // ZARVO_BACKUP_MAX_MB: the oldest copies go beyond this total
  int mass_delete_percent = 50;        // ZARVO_MASS_DELETE_PERCENT: a pass deleting more than this share of
  int mass_delete_max = 100;           // ZARVO_MASS_DELETE_MAX: ... or more than this many synced files holds back
  int provision_recheck_seconds = 3600;  // ZARVO_PROVISION_RECHECK_SECONDS: a project whose pilot-data and device
                                         // folders were found or made is checked again after this long (0: every pass)
  std::filesystem::path workdir;       // the working folder (the program's data files)
  std::filesystem::path ca_bundle;     // the agent's own CA bundle file, built at start-up

  // Login and iteration state
  std::optional<std::string> apiKey = std::string();  // absent after a failed login
  std::string username_full;
  std::string username;
  std::string sync = "0";  // the interval text as read from config.txt
  std::map<std::string, std::string> hed;
  std::string sn;
  std::string project;
  std::string uuidZARVOPilotDataOrdner;
  std::string machineUUID;

  // Driver and window flags
  std::atomic<bool> is_running{false};
  std::atomic<bool> sleeping{false};
  std::atomic<int> iteration{0};
  std::atomic<bool> exit_clicked{false};
  std::atomic<bool> loggerOpen{false};
  // The orderly exit has begun: the sign-in makes no further attempt and its waits end.
  std::atomic<bool> exiting{false};

  // Mass-deletion guard: the deletion step sets how many deletions it held back in its last
  // pass (0: none); the tray's "Allow N held-back deletions" sets the allowance, which the
  // next deletion step takes (and clears) to apply them.
  std::atomic<int> held_back_deletions{0};
  std::atomic<bool> allow_held_back_deletions{false};

  // GUI objects (not owned; set by the Qt shell, absent in core-only tests)
  GuiRoot* root = nullptr;
  TrayIcon* icon = nullptr;
  // Action of the "Config" menu entry (set by the window code).
  std::function<void()> on_logger;
};

extern Shared shared;

// Reads the fixed settings from the environment into `s`, relative to `workdir`. On Windows
// an empty `workdir` stands for the program's own folder.
void load_settings(Shared& s, const std::filesystem::path& workdir);

// The lock files of the single-instance guard, in the order they are taken: one in the
// working folder, one in the data root (so two agents on one working folder, or on one data
// root, refuse each other whatever their environment), then `s.lock_file` when set.
std::vector<std::filesystem::path> instance_lock_files(const Shared& s);

// Name of the lock file in the working folder and in the data root.
inline constexpr const char* kInstanceLockName = ".zarvo-infrakit.lock";

// Puts every login, iteration and flag field back to its start value and empties the
// queues and events (tests only: the process-wide object cannot be recreated).
void reset_state_for_tests(Shared& s);

}  // namespace zarvo
