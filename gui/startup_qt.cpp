#include "gui/startup_qt.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "client/http.h"
#include "platform/console.h"
#include "platform/instance_lock.h"
#include "platform/thread.h"
#include "driver/driver.h"
#include "driver/startup.h"
#include "gui/gui_qt.h"
#include "gui/notification_qt.h"
#include "client/tls.h"
#include "log/logger.h"
#include "settings/command_line.h"
#include "settings/environment_file.h"
#include "gui/window_qt.h"

namespace zarvo {

namespace {

// Objects of the process's one life: never destroyed, since detached threads use them until
// the process ends.
struct Process {
  QApplication* app = nullptr;
  QtRoot* root = nullptr;
  QtTrayIcon* icon = nullptr;
  std::atomic<Driver*> driver{nullptr};
  std::vector<std::unique_ptr<InstanceLock>>* locks = nullptr;
  QTimer* drain = nullptr;
};
Process process;

// Qt sees only the program name: the command line belongs to parse_args().
int qt_argc = 1;
char* qt_argv[2] = {nullptr, nullptr};

}  // namespace

void request_exit() {
  if (Driver* driver = process.driver.load()) {
    driver->on_clicked("Exit");
    return;
  }
  // Nothing runs yet that could be cut off.
  std::_Exit(0);
}

int run_agent(int argc, char** argv) {
  // 1. Log set-up.
  CommandLine cl;
  if (auto status = parse_args(argc, argv, cl, std::cout, std::cerr)) return *status;
  const std::filesystem::path workdir = std::filesystem::current_path();
  // The field settings file fills in what the environment lacks, before any setting is read.
  std::vector<std::string> field_warnings;
  if (auto file = environment_file_path()) field_warnings = apply_environment_file(*file);
  try {
    setup_logging(workdir / "logs", cl.threshold);
  } catch (const std::exception& e) {
    std::cerr << "Cannot start: " << e.what() << std::endl;
    return 1;
  }
  for (const std::string& w : field_warnings) log_window(Level::Warning, w);

  // 2. The settings and the driver that owns the running state.
  Driver& driver = *new Driver(load_settings(workdir));
  process.driver = &driver;
  const Settings& settings = driver.settings();

  qt_argv[0] = argv[0];
  process.app = new QApplication(qt_argc, qt_argv);
  // Closing the log window must not end the event loop.
  QApplication::setQuitOnLastWindowClosed(false);

  // 3. The hidden GUI root with its window icon.
  process.root = new QtRoot();
  driver.root = process.root;
  if (!process.root->load_window_icon(workdir / "logo.png"))
    std::cout << "Favicon ZARVO was not found or not supported in this format" << std::endl;

  // 4. The tray icon; nothing is shown yet.
  try {
    process.icon = new QtTrayIcon(driver, "Vuzire", workdir / "logo.png", driver.create_dynamic_menu());
  } catch (const std::exception& e) {
    log_window(Level::Warning, "Error loading icon!");
    std::cout << "Error loading icon: " << e.what() << std::endl;
    poll_messages();  // the event loop never runs: write the line now
    return 1;
  }
  driver.icon = process.icon;
  install_window(driver, process.root);

  // 5. Single-instance guard, held for the life of the process: the working folder's lock,
  // the data root's lock and the ZARVO_LOCK_FILE lock when set. Any one held elsewhere means
  // another agent works on the same folder.
  process.locks = new std::vector<std::unique_ptr<InstanceLock>>();
  if (auto status = take_instance_locks(settings, *process.locks)) return *status;

  // 6. and 7. TLS trust and the agent's own CA bundle.
  const CaBundleResult built = install_ca_bundle(driver);

  // 8. Reachability probe; its outcome changes nothing.
  probe_service(settings.http(nullptr), settings.baseUrl);

  // 9. Console window.
  hide_console();

  // 10. Notification worker.
  start_notification_worker(settings.version, settings.workdir);

  // 11. to 13. The start lines; 14. the tray thread; 15. the sync driver.
  start_agent(driver, built);

  // 16. Log drain on the GUI thread.
  process.drain = new QTimer();
  QObject::connect(process.drain, &QTimer::timeout, [] { poll_messages(); });
  process.drain->start(kDrainPeriodMs);

  // 17. The event loop for the rest of the process's life.
  const int status = QApplication::exec();
  // Only an outside request to quit gets here; other threads still hold Qt objects.
  std::_Exit(status);
}

}  // namespace zarvo
