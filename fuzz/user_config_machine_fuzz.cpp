// UserConfigMachine.xml: the active machine's name and "ActualEntity". Any bytes give a name
// or MachineFileError naming the file.
#include <cstdlib>
#include <string>

#include "support.h"
#include "sync/active_project.h"

using namespace zarvo;
namespace fs = std::filesystem;

namespace {

fs::path navi, geo, machine;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Both site configurations hold the same valid content, so the machine file is the only input
  // that varies and require_named can insist on its path in every error.
  const fuzz::MachineFiles files = fuzz::setup_machine_files();
  navi = files.navi;
  geo = files.geo;
  machine = files.machine;
  const char* site =
      "<UserConfig><Baustelle><Name>Site A</Name><Created>2024-05-01T08:00:00</Created></Baustelle>"
      "<Rover><Name>R1</Name></Rover></UserConfig>";
  fuzz::write_file(navi, site);
  fuzz::write_file(geo, site);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Written once per input: both calls below parse the same bytes.
  fuzz::write_file(machine, fuzz::text(data, size));
  try {
    getActiveBaggerName(machine);
  } catch (const MachineFileError& e) {
    fuzz::require_named(e, machine);
  }
  // A separate try block, so this call also runs on bytes the first one rejected. An exception of
  // another type is not caught and ends the run.
  try {
    getLastMachine("NAVI", geo, navi, machine);
  } catch (const MachineFileError& e) {
    fuzz::require_named(e, machine);
  }
  return 0;
}
