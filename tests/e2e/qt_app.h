// The one Qt application object of the test process, offscreen.
#pragma once

#include <chrono>
#include <functional>

#include <QApplication>

namespace zarvo::e2e {

QApplication& qt_app();

// Runs the Qt event loop until `done` holds or `limit` has passed; returns its last value.
bool process_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zarvo::e2e
