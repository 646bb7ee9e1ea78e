// Which "00 ZARVO-PILOT-DATA" folder of a project is its pilot-data folder, by one rule for
// every step that needs it (provisioning, the lookup of the device folder, the device tree,
// the folder walk, the upload phase).
//
// A project may hold more than one folder of that name directly below its root folder (one
// made by hand, or by another tool, beside the agent's). Their device folders have the same
// "folderPath" ("/00 ZARVO-PILOT-DATA"), so paths cannot tell their trees apart: the choice
// goes by uuid, and the listings the steps work on leave the other trees out.
#pragma once

#include <cstddef>
#include <string>

#include "client/getProject.h"
#include "rules/paths.h"
#include "sync/context.h"

namespace zarvo {

struct PilotData {
  const Record* folder = nullptr;  // the chosen record (points into the listing); null: none
  std::size_t count = 0;           // records of that name directly below the root folder
};

// The pilot-data folder of `listing`: among the records named `pilot_name` whose "folderPath"
// is "/" (directly below the root folder) and whose "uuid" is text, the first in listing
// order that holds a device folder of this PC (a record whose "parentFolderUuid" is its uuid
// and whose "name" contains "_" + `sn`); with none, the first. Pure.
PilotData pilot_data_in(const Folders& listing, const std::string& sn,
                        const std::string& pilot_name = rules::kPilotDataName);

// When `listing` holds two or more pilot-data folders below the root: `listing` without
// those other than `chosen_uuid` and everything in their trees (a record whose chain of
// "parentFolderUuid" within the listing reaches one of them), in listing order; a record
// whose chain breaks off (its parent is not listed) stays. With one pilot-data folder, or
// none, `listing` as it is. Pure.
Folders in_pilot_data_tree(Folders listing, const std::string& chosen_uuid,
                           const std::string& pilot_name = rules::kPilotDataName);
// The same with the folder pilot_data_in() chooses. The records move into the result:
// `choice.folder` must not be read afterwards.
Folders in_pilot_data_tree(Folders listing, const PilotData& choice,
                           const std::string& pilot_name = rules::kPilotDataName);

// The key of the WARNING about a project's pilot-data folders: one per project and pass,
// whichever step meets them first.
inline std::string pilot_data_twins_key(const std::string& project_uuid) { return "pilot-data twins " + project_uuid; }

// The project's pilot-data folder in `listing` (pilot_data_in()); when the project holds more
// than one, one WARNING per pass names their count and the one in use.
PilotData choose_pilot_data(Pass& pass, const Folders& listing, const std::string& project_uuid,
                            const std::string& project_name);

// `listing` as the steps of the active project work on it: choose_pilot_data() (with its
// WARNING), then in_pilot_data_tree() of the chosen one.
Folders pilot_data_listing(Pass& pass, Folders listing, const std::string& project_uuid,
                           const std::string& project_name);

}  // namespace zarvo
