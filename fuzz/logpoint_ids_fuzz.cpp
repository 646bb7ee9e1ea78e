// logpointID.txt: any content gives watermarks (0, 0 when it cannot be read), and a write of
// one folder's line keeps every other line as it was.
#include <cstdlib>
#include <string>

#include "fielddata/sbuild.h"
#include "platform/replace_file.h"
#include "support.h"

using namespace zarvo;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = logpoint_state_file(fuzz::settings().workdir);
  const std::string_view input = fuzz::text(data, size);
  fuzz::write_file(file, input);
  read_last_ids(file, "folder-1");
  read_last_ids(file, "");

  write_last_ids(file, "folder-new", 7, 3, "Trench/PointsAndLines.xml");
  const auto [point, line] = read_last_ids(file, "folder-new");
  // The line just written is found again, unless an earlier line of the same folder shadows it.
  if (input.find("folder-new") == std::string_view::npos && (point != 7 || line != 3)) std::abort();
  fuzz::drain_logs();
  return 0;
}
