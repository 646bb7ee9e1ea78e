// "Open Logfile" opens the folder that holds the log file in use, which exists, rather than
// a fixed folder below the data root.
#include <filesystem>

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "gui/window_qt.h"
#include "settings/settings.h"
#include "support/log_capture.h"

namespace zarvo {
namespace {

TEST(OpenLogfile, OpensTheFolderOfTheLogFile) {
  test::LogCapture log;  // the day's log file in <temporary folder>/logs
  Settings settings;
  settings.data_root = log.dir() / "no-such-data-root";
  Driver driver(std::move(settings));
  install_window(driver);

  const std::filesystem::path folder = log_folder().toStdString();

  EXPECT_EQ(folder, log.dir() / "logs");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::exists(folder / log_file_path().filename()));
}

}  // namespace
}  // namespace zarvo
