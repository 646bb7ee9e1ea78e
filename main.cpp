// The program's entry: picks the working folder, the Qt platform and the handling of stop
// requests, then hands over to the start-up of the agent.
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <QByteArray>
#include <QtGlobal>

#include "platform/core_dumps.h"
#include "platform/memory.h"
#include "platform/process_signals.h"
#include "gui/gui_qt.h"
#include "settings/install_paths.h"
#include "gui/startup_qt.h"
#include "log/logger.h"
#include "settings/command_line.h"

namespace {

// A stop request (SIGTERM from the session or the service manager, SIGINT from a terminal)
// ends the agent as the menu entry "Exit" does: at once when it is idle, else when the running
// iteration has ended; its storage transfers stop at once (a cut download is continued at the
// next start where it can be). Later requests change nothing.
void on_stop_request(int) {
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) return;
  zarvo::log_window(zarvo::Level::Info, "Stop requested by the system: ending as \"Exit\" does.");
  zarvo::request_exit();
}

// Without a display the agent runs offscreen: no tray icon and no window, the sync goes on.
// With one, the desktop's platform is tried first and offscreen after it, so a display that
// cannot be opened (a stale DISPLAY of a service) does not end the agent either; the tray
// reports that case once it runs.
void choose_platform() {
  if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) return;
  const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
  const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (!x11 && !wayland) {
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    zarvo::log_window(zarvo::Level::Warning,
                      "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): running offscreen, without tray "
                      "icon and window.");
    return;
  }
  qputenv("QT_QPA_PLATFORM", QByteArray(wayland ? "wayland;xcb;offscreen" : "xcb;offscreen"));
  zarvo::expect_display(true);
}

}  // namespace

int main(int argc, char** argv) {
  // A core file would hold the password and the service key.
  zarvo::disable_core_dumps();
  zarvo::limit_heap_arenas();
  zarvo::take_stop_requests(on_stop_request);

  // -h, --version and a bad command line end here, before anything is made.
  {
    zarvo::CommandLine cl;
    std::ostringstream out, err;
    if (zarvo::parse_args(argc, argv, cl, out, err)) return zarvo::run_agent(argc, argv);
  }
  // Warnings and errors of the start-up reach standard error too (a terminal, the journal).
  zarvo::set_startup_echo(true);

  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  const auto workdir = zarvo::choose_workdir(ec ? fs::path() : current, zarvo::state_home());
  if (!workdir) {
    std::cerr << "Cannot start: no working folder (the current folder is none, and neither XDG_STATE_HOME nor "
                 "HOME is set)"
              << std::endl;
    return 1;
  }
  if (*workdir != current) {
    try {
      for (const std::string& problem : zarvo::prepare_workdir(*workdir, zarvo::installed_share_dir()))
        zarvo::log_window(zarvo::Level::Warning, problem);
    } catch (const std::exception& e) {
      std::cerr << "Cannot start: " << e.what() << std::endl;
      return 1;
    }
    fs::current_path(*workdir, ec);
    if (ec) {
      std::cerr << "Cannot start: cannot enter the working folder " << workdir->string() << ": " << ec.message()
                << std::endl;
      return 1;
    }
    zarvo::log_window(zarvo::Level::Info, "Working folder: " + workdir->string());
  } else if (const fs::path share = zarvo::installed_share_dir(); !share.empty()) {
    // An installed program started in a working folder of its own: data files it lacks come
    // from the installation.
    try {
      for (const std::string& problem : zarvo::prepare_workdir(*workdir, share))
        zarvo::log_window(zarvo::Level::Warning, problem);
    } catch (const std::exception&) {
    }
  }
  choose_platform();
  return zarvo::run_agent(argc, argv);
}
