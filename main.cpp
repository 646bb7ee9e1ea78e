#include "shell/startup_qt.h"

int main(int argc, char** argv) { return zarvo::run_agent(argc, argv); }
