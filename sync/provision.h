// The cloud workspace and the local project folders of every project of the user
// (synch::allprojectsUser): in the cloud the pilot-data folder "00 ZARVO-PILOT-DATA" below
// the root folder and this PC's device folder (username + "_" + sn) inside it; on the PC a
// project folder with its skeleton for every project that has none yet.
#pragma once

#include "client/http.h"

namespace zarvo {

// Time-outs of the two folder creations (connection, answer). Tests shorten them.
struct ProvisionTimeouts {
  http::Timeouts pilot_folder{10, 0, 45};
  http::Timeouts device_folder{10, 0, 30};
};
ProvisionTimeouts& provision_timeouts();

// Gives every project its pilot-data folder and device folder where they are missing. Each
// project's failures are logged with its prefix "[i/n] name (uuid8...)" and the next project
// follows; an entry without a text uuid and name is passed over with one WARNING. Throws
// std::runtime_error when the project list is not a list.
void create_00_ZARVO_FOLDER(const http::Headers& hed);

// For every project without a local folder (names compared in lower case after Unicode NFC,
// so no folder that differs only in case is ever made) below the site
// root: creates the folder with "Gewerk", "Homogenbereichsassistent", "Lokalisierung" and
// "Sicher", and downloads the first ".loc" document of the first device folder that holds
// one into it. A project name or document name that cannot be a local name is skipped with
// a WARNING. Every other failure (site root missing, lookup, listing, download) is thrown.
void getAllProjectsIfNotLocal(const http::Headers& hed);

}  // namespace zarvo
