/*
 * Creates the process-wide QApplication on first use, on Qt's offscreen platform, and lets a test
 * on the GUI thread pump events until work handed over by other threads has shown its effect.
 */
#include "qt_app.h"

#include <thread>

namespace zarvo::e2e {

QApplication& qt_app() {
  // QApplication keeps references to argc and argv, so both must live as long as it does.
  static int argc = 1;
  static char name[] = "test_e2e";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

bool process_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  qt_app();
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Tested before the deadline, so even a zero limit gives one round of events.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zarvo::e2e
