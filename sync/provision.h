// The cloud workspace and the local project folders of every project of the user
// (Memory::allprojectsUser): in the cloud the pilot-data folder "00 ZARVO-PILOT-DATA" below
// the root folder and this PC's device folder (username + "_" + sn) inside it; on the PC a
// project folder with its skeleton for every project that has none yet.
#pragma once

#include <chrono>
#include <optional>

#include "client/http.h"
#include "sync/context.h"

namespace zarvo {

// Gives every project its pilot-data folder and device folder where they are missing. Each
// project's failures are logged with its prefix "[i/n] name (uuid8...)" and the next project
// follows; an entry without a text uuid and name is passed over with one WARNING. Throws
// std::runtime_error when the project list is not a list.
//
// A project whose two folders were found or made is not read again for
// the settings' provision_recheck_seconds (ZARVO_PROVISION_RECHECK_SECONDS); one whose check failed
// is read at the next pass, and so is every project after a change of the sign-in (another
// user, serial number or service) or after forget_provisioned_projects(). The folder
// creations take the settings' provision_timeouts.
void create_00_ZARVO_FOLDER(Pass& pass);

// True when a project last found provisioned at `confirmed` (nothing: never, or its check
// failed) is due for a check at `now`. A clock that went back makes it due. Pure.
bool provision_due(std::optional<std::chrono::system_clock::time_point> confirmed,
                   std::chrono::system_clock::time_point now, std::chrono::seconds recheck);

// Every project is checked again at the next pass (after a failure of the iteration).
void forget_provisioned_projects(Memory& memory);

// For every project without a local folder (names compared in lower case after Unicode NFC,
// so no folder that differs only in case is ever made) below the site
// root: creates the folder with "Gewerk", "Homogenbereichsassistent", "Lokalisierung" and
// "Sicher", and downloads the first ".loc" document of the first device folder that holds
// one into it. A project name or document name that cannot be a local name is skipped with
// a WARNING. Every other failure (site root missing, lookup, listing, download) is thrown.
void getAllProjectsIfNotLocal(Pass& pass);

}  // namespace zarvo
