// Equipment registration: every machine of this PC exists as equipment on the service.
//
// The machine-control software keeps one entry (file or folder) per machine in two folders
// below the data root: "current/Maschine/Bagger" for excavators and "current/Maschine/Rover"
// for rovers. A machine whose name no equipment of any of the user's projects carries
// (compared in Unicode lower case) is created, with the active project as its project.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/getProject.h"
#include "client/http.h"

namespace zarvo::add_equipment {

// The two machine folders below shared.data_root.
std::filesystem::path excavator_folder();
std::filesystem::path rover_folder();

enum class Kind { Excavator, Rover };

// The creation body, six members in this order: "name", "vendor" ("zarvo" or "infrakit"),
// "type" ("EXCAVATOR" or "ROVER"), "identifier" (the name again), "activeProjectUuid",
// "organizationUuid".
nlohmann::ordered_json equipment_body(Kind kind, const std::string& name, const std::string& projectUuid,
                                      const std::string& organizationUuid);

// The registration, one request after the other: reads both machine folders (in the order
// the file system lists them), the user's projects and every project's equipment list, then
// creates each excavator and then each rover whose lower-cased name is not known yet, logging
// INFO "Added NEW Equipment - <name>:<answer body> Have you enabled this equipment for this
// project in Infrakit?". A refused creation is only logged. The known names are not extended
// while it runs, so a name in both folders is created once of each type.
//
// Everything else fails: a machine folder that does not exist (std::filesystem::filesystem_error,
// before any request), a request without answer (http::TransportError), an answer that is not
// a list of records with "name" (and "uuid" for projects) (http::BodyError).
void addEquipment(const Project& project, const std::string& apiKey, const std::string& baseUrl,
                  const http::Headers& headers);

}  // namespace zarvo::add_equipment
