// Equipment registration: every machine of this PC exists as equipment on the service.
//
// The machine-control software keeps one folder per machine in two folders below the data
// root: "current/Maschine/Bagger" for excavators and "current/Maschine/Rover" for rovers
// (files beside them, such as notes or Windows' Thumbs.db, are no machines). A machine whose name no equipment of any of the user's projects carries
// (compared in Unicode lower case) is created, with the active project as its project.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/getProject.h"
#include "client/http.h"
#include "settings/settings.h"

namespace zarvo::add_equipment {

// The two machine folders below the data root.
std::filesystem::path excavator_folder(const std::filesystem::path& data_root);
std::filesystem::path rover_folder(const std::filesystem::path& data_root);

enum class Kind { Excavator, Rover };

// The creation body, six members in this order: "name", "vendor" ("zarvo" or "infrakit"),
// "type" ("EXCAVATOR" or "ROVER"), "identifier" (the name again), "activeProjectUuid",
// "organizationUuid".
nlohmann::ordered_json equipment_body(Kind kind, const std::string& name, const std::string& projectUuid,
                                      const std::string& organizationUuid);

// The registration, one request after the other: reads the sub-folders of both machine
// folders (in the order the file system lists them; files and links are left out), the user's projects and every project's equipment list, then
// creates each excavator and then each rover whose lower-cased name is not known yet, logging
// INFO "Added NEW Equipment - <name>:<answer body> Have you enabled this equipment for this
// project in Infrakit?". A refused creation (a status outside 2xx) is logged at ERROR
// "Equipment could not be added - <name>: HTTP status <status> <body>" and tried again next
// time. The known names are not extended while it runs, so a name in both folders is created
// once of each type.
//
// A machine folder that does not exist gives no machines of its kind (an excavator-only PC
// has no rover folder); with neither folder there, one WARNING says so and the lists are read
// all the same. One odd item is passed over with one WARNING and the rest goes on: a machine
// folder that cannot be listed, a machine folder entry whose name is not UTF-8, a project
// whose equipment list cannot be read (refused, not a list, not JSON), an equipment record
// without a text "name"; a project entry without a text "uuid" is passed over silently (the
// provisioning step reports it).
//
// Everything else fails: a request without answer (http::TransportError), a project list
// that is not a list (http::BodyError).
// The machine folders are those of the settings' data root; new equipment belongs to the
// settings' organization.
void addEquipment(const Settings& settings, const http::Config& net, const Project& project, const std::string& apiKey,
                  const std::string& baseUrl, const http::Headers& headers);

}  // namespace zarvo::add_equipment
