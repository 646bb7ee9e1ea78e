/*
 * Parses the command line before creating QApplication and setting up logging, so a status from
 * parse_args ends the run early.
 */
#include "shell/startup_qt.h"

#include <filesystem>
#include <iostream>

#include <QApplication>

#include "ui/logger.h"

namespace zarvo {

int run_agent(int argc, char** argv) {
  CommandLine cl;
  if (auto status = parse_args(argc, argv, cl, std::cout, std::cerr)) return *status;
  QApplication app(argc, argv);
  setup_logging(std::filesystem::current_path() / "logs", cl.threshold);
  return 0;
}

}  // namespace zarvo
