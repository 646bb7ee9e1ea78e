// UserConfig.xml of NAVI or GEO: the construction site, the choice between the two programs
// and the GEO rover. Any bytes give a result or MachineFileError naming the file.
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
  const fuzz::MachineFiles files = fuzz::setup_machine_files();
  navi = files.navi;
  geo = files.geo;
  machine = files.machine;
  // The other program's file: a plain, valid one.
  fuzz::write_file(navi,
                   "<UserConfig><Baustelle><Name>Site A</Name><Created>2024-05-01T08:00:00.5</Created></Baustelle>"
                   "<Rover><Name>R1</Name></Rover></UserConfig>");
  fuzz::write_file(machine, "<M><Machine><Name>Bagger 1</Name></Machine><ActualEntity>Rover</ActualEntity></M>");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_file(geo, fuzz::text(data, size));
  try {
    getActiveConstructionSite(geo);
  } catch (const MachineFileError& e) {
    fuzz::require_named(e, geo);
  }
  try {
    const auto choice = functions::getActiveProject(geo, navi);
    if (choice.software != "NAVI" && choice.software != "GEO") std::abort();
  } catch (const MachineFileError& e) {
    fuzz::require_named(e, geo);
  }
  try {
    getLastMachine("GEO", geo, navi, machine);
  } catch (const MachineFileError& e) {
    fuzz::require_named(e, geo);
  }
  fuzz::drain_logs();
  return 0;
}
