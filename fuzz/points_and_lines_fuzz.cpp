// PointsAndLines.xml as the logpoint upload reads it: any bytes give logpoints, or one log
// line about the file; nothing escapes, and logpointID.txt stays readable.
#include <cstdlib>
#include <string>

#include "fielddata/sbuild.h"
#include "support.h"

using namespace zarvo;
namespace fs = std::filesystem;

namespace {

fs::path xml;
const nlohmann::ordered_json kEquipment = nlohmann::ordered_json::parse(R"([
  {"uuid": "eq-b1", "name": "Bagger1", "type": "EXCAVATOR"},
  {"uuid": "eq-r10", "name": "R10", "type": "ROVER"}])");

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path& dir = fuzz::setup();
  xml = dir / "Trench" / "PointsAndLines.xml";
  fs::create_directories(xml.parent_path());
  fuzz::AnswerServer::instance().respond([](const std::string&, const std::string&) {
    return fuzz::Answer{200, R"({"status": true, "uuid": "lp-1"})"};
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  fs::remove(logpoint_state_file(fuzz::settings().workdir), ec);  // every input starts with nothing sent
  fuzz::write_file(xml, fuzz::text(data, size));
  sbuildPoints(fuzz::settings(), fuzz::net(), xml.string(), "key", "p-1", "folder-1", kEquipment, "Trench");
  const auto [point, line] = read_last_ids(logpoint_state_file(fuzz::settings().workdir), "folder-1");
  (void)point;
  (void)line;
  fuzz::drain_logs();
  return 0;
}
