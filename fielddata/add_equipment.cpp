#include "fielddata/add_equipment.h"

#include <optional>
#include <set>
#include <string_view>

#include "log/logger.h"
#include "platform/long_fs.h"

namespace zarvo::add_equipment {

namespace {

namespace fs = std::filesystem;

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// The machines of one machine folder: the names of its sub-folders, in the order the file
// system lists them. Files (a note, Thumbs.db, desktop.ini) and links are no machines: they
// are left out at DEBUG. Nothing when the folder does not exist; one that cannot be listed
// gives no machines with one WARNING. A name that is not UTF-8 cannot be sent as a JSON
// text: it is passed over with one WARNING, the other machines go on.
std::optional<std::vector<std::string>> machine_names(const fs::path& folder) {
  std::error_code ec;
  if (!lfs::is_directory(folder, ec)) {
    log_window(Level::Debug, "machine folder " + printable(folder.string()) + " does not exist");
    return std::nullopt;
  }
  std::vector<std::string> names;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::error_code tec;
    if (e.is_symlink(tec) || !e.is_directory(tec)) {
      log_window(Level::Debug, "machine folder entry " + printable(e.path().string()) +
                                   " is not a folder: it is no machine");
      continue;
    }
    std::string name;
    try {
      name = e.path().filename().string();
    } catch (const fs::filesystem_error&) {
      // A name with no UTF-8 form at all (on Windows, one with an unpaired surrogate).
      log_window(Level::Warning, "machine folder entry in " + printable(folder.string()) +
                                     " is not named in UTF-8: it is not registered as equipment");
      continue;
    }
    if (!is_utf8(name)) {
      log_window(Level::Warning, "machine folder entry " + printable((folder / name).string()) +
                                     " is not named in UTF-8: it is not registered as equipment");
      continue;
    }
    names.push_back(std::move(name));
  }
  if (ec) {
    log_window(Level::Warning, "machine folder " + printable(folder.string()) + " cannot be listed, its machines " +
                                   "are not registered this time: " + ec.message());
    names.clear();
  }
  return names;
}

// A list answer, or a clear failure naming what came instead.
const nlohmann::ordered_json& as_list(const nlohmann::ordered_json& answer, const std::string& what) {
  if (!answer.is_array()) throw http::BodyError(what + ": the answer is not a list");
  return answer;
}


// The lower-cased names of all equipment of all the user's projects. One project whose list
// cannot be read (another project's list refused with 403, an answer that is not a list or
// not JSON) and one record without a text name are passed over with one WARNING each; the
// names of the other projects still count. A request without an answer fails as before.
std::set<std::string> known_names(const http::Config& net, const std::string& apiKey, const std::string& baseUrl, const http::Headers& headers) {
  std::set<std::string> known;
  const nlohmann::ordered_json projects = getAllProjects(net, baseUrl, apiKey);
  for (const auto& p : as_list(projects, "project list")) {
    const std::string* uuid = text_at(p, "uuid");
    if (!uuid) continue;  // an entry without a uuid: the provisioning step reports it
    const std::string* pname = text_at(p, "name");
    const std::string shown = printable(pname ? *pname : *uuid);
    nlohmann::ordered_json equipment;
    try {
      equipment = getEquipmentByProject(net, *uuid, baseUrl + "/v1/equipment/by-project/", headers);
    } catch (const http::BodyError& e) {
      log_window(Level::Warning, "equipment list of project " + shown + " cannot be read, passed over: " + e.what());
      continue;
    }
    if (!equipment.is_array()) {
      log_window(Level::Warning, "equipment list of project " + shown + " cannot be read, passed over: " +
                                     printable(equipment.dump().substr(0, 200)));
      continue;
    }
    for (const auto& e : equipment) {
      const std::string* name = text_at(e, "name");
      if (!name) {
        log_window(Level::Warning, "equipment record without a name in project " + shown + ", passed over: " +
                                       printable(e.dump().substr(0, 200)));
        continue;
      }
      known.insert(unicode_lower(*name));
    }
  }
  return known;
}

}  // namespace

fs::path excavator_folder(const fs::path& data_root) { return data_root / "current" / "Maschine" / "Bagger"; }
fs::path rover_folder(const fs::path& data_root) { return data_root / "current" / "Maschine" / "Rover"; }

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

void addEquipment(const Settings& settings, const http::Config& net, const Project& project, const std::string& apiKey,
                  const std::string& baseUrl, const http::Headers& headers) {
  // An excavator-only or a rover-only PC has one of the two folders.
  const auto excavator_list = machine_names(excavator_folder(settings.data_root));
  const auto rover_list = machine_names(rover_folder(settings.data_root));
  if (!excavator_list && !rover_list)
    log_window(Level::Warning, "neither machine folder exists (" + printable(excavator_folder(settings.data_root).string()) +
                                   ", " + printable(rover_folder(settings.data_root).string()) +
                                   "): no machine is registered as equipment");
  const std::vector<std::string> excavators = excavator_list.value_or(std::vector<std::string>{});
  const std::vector<std::string> rovers = rover_list.value_or(std::vector<std::string>{});

  const std::set<std::string> known = known_names(net, apiKey, baseUrl, headers);

  http::Headers create_headers = headers;
  create_headers["Authorization"] = "Bearer " + apiKey;
  create_headers["Content-Type"] = "application/json";
  create_headers["Accept"] = "*/*";

  auto create_missing = [&](const std::vector<std::string>& names, Kind kind) {
    for (const std::string& name : names) {
      if (known.count(unicode_lower(name))) continue;
      auto body = equipment_body(kind, name, project.uuid, settings.organization_uuid);
      auto answer = http::request(net, http::post_json(baseUrl + "/v1/equipment", body, create_headers));
      if (answer.status < 200 || answer.status >= 300) {
        // A refused creation is no new equipment; it is tried again in the next iteration.
        log_window(Level::Error, "Equipment could not be added - " + name + ": HTTP status " +
                                     std::to_string(answer.status) + " " + printable(answer.body.substr(0, 200)));
        continue;
      }
      log_window(Level::Info, "Added NEW Equipment - " + name + ":" + answer.body +
                                  " Have you enabled this equipment for this project in Infrakit?");
    }
  };
  create_missing(excavators, Kind::Excavator);
  create_missing(rovers, Kind::Rover);
}

}  // namespace zarvo::add_equipment
