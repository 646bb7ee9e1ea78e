#include "fielddata/add_equipment.h"

#include <set>

#include "shell/shared.h"
#include "ui/logger.h"

namespace zarvo::add_equipment {

namespace {

namespace fs = std::filesystem;

// The entry names of one machine folder, in the order the file system lists them. A folder
// that does not exist fails the registration.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

// A list answer, or a clear failure naming what came instead.
const nlohmann::ordered_json& as_list(const nlohmann::ordered_json& answer, const std::string& what) {
  if (!answer.is_array()) throw http::BodyError(what + ": the answer is not a list");
  return answer;
}

// The lower-cased names of all equipment of all the user's projects.
std::set<std::string> known_names(const std::string& apiKey, const std::string& baseUrl, const http::Headers& headers) {
  std::set<std::string> known;
  const nlohmann::ordered_json projects = getAllProjects(apiKey);
  for (const auto& p : as_list(projects, "project list")) {
    const std::string uuid = text_field(p, "uuid");
    text_field(p, "name");
    const nlohmann::ordered_json equipment = getEquipmentByProject(uuid, baseUrl + "/v1/equipment/by-project/", headers);
    for (const auto& e : as_list(equipment, "equipment list of project " + uuid)) known.insert(unicode_lower(text_field(e, "name")));
  }
  return known;
}

}  // namespace

fs::path excavator_folder() { return shared.data_root / "current" / "Maschine" / "Bagger"; }
fs::path rover_folder() { return shared.data_root / "current" / "Maschine" / "Rover"; }

nlohmann::ordered_json equipment_body(Kind kind, const std::string& name, const std::string& projectUuid,
                                      const std::string& organizationUuid) {
  nlohmann::ordered_json body;
  body["name"] = name;
  body["vendor"] = kind == Kind::Excavator ? "zarvo" : "infrakit";
  body["type"] = kind == Kind::Excavator ? "EXCAVATOR" : "ROVER";
  body["identifier"] = name;
  body["activeProjectUuid"] = projectUuid;
  body["organizationUuid"] = organizationUuid;
  return body;
}

void addEquipment(const Project& project, const std::string& apiKey, const std::string& baseUrl,
                  const http::Headers& headers) {
  const std::vector<std::string> excavators = entry_names(excavator_folder());
  const std::vector<std::string> rovers = entry_names(rover_folder());

  const std::set<std::string> known = known_names(apiKey, baseUrl, headers);

  http::Headers create_headers = headers;
  create_headers["Authorization"] = "Bearer " + apiKey;
  create_headers["Content-Type"] = "application/json";
  create_headers["Accept"] = "*/*";

  auto create_missing = [&](const std::vector<std::string>& names, Kind kind) {
    for (const std::string& name : names) {
      if (known.count(unicode_lower(name))) continue;
      auto body = equipment_body(kind, name, project.uuid, shared.organization_uuid);
      auto answer = http::request(http::post_json(baseUrl + "/v1/equipment", body, create_headers));
      log_window(Level::Info, "Added NEW Equipment - " + name + ":" + answer.body +
                                  " Have you enabled this equipment for this project in Infrakit?");
    }
  };
  create_missing(excavators, Kind::Excavator);
  create_missing(rovers, Kind::Rover);
}

}  // namespace zarvo::add_equipment
