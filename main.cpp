#include "platform/core_dumps.h"
#include "shell/startup_qt.h"

int main(int argc, char** argv) {
  zarvo::disable_core_dumps();
  return zarvo::run_agent(argc, argv);
}
