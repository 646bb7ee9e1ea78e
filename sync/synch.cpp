#include "sync/synch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include "client/getProject.h"
#include "fielddata/position.h"
#include "rules/paths.h"
#include "platform/clock.h"
#include "platform/long_fs.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/serial.h"
#include "rules/names.h"
#include "sync/active_project.h"
#include "sync/device_tree.h"
#include "sync/folder_walk.h"
#include "sync/pass_listings.h"
#include "sync/pilot_data.h"
#include "sync/phases.h"
#include "sync/provision.h"
#include "sync/scan.h"
#include "sync/state_files.h"
#include "sync/upload_phase.h"
#include "log/logger.h"

namespace zarvo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string format_seconds(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

namespace {

// "Traffic of this pass: 58 requests, 0.15 MB down, 0.00 MB up" (1 MB = 10^6 bytes).
std::string traffic_text(const http::Traffic& t) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "Traffic of this pass: %llu %s, %.2f MB down, %.2f MB up",
                static_cast<unsigned long long>(t.requests), t.requests == 1 ? "request" : "requests",
                static_cast<double>(t.bytes_down) / 1e6, static_cast<double>(t.bytes_up) / 1e6);
  return buf;
}

// The one INFO line of what the pass moved over the network, taken from the pass's counter;
// later calls in the same pass write nothing.
void log_pass_traffic(Pass& pass) {
  if (pass.traffic_logged) return;
  pass.traffic_logged = true;
  log_window(Level::Info, traffic_text(pass.net.traffic->take()));
}

}  // namespace

http::Headers initialize_sync(Pass& pass) {
  const SerialNumber serial = get_serial_number(pass.settings.serial);
  if (!serial.value) {
    // Without a serial number the device folder cannot be told apart, and an error text in
    // its place would become a folder name in every project: the iteration stops here.
    log_window(Level::Info, "Toughpad: Error: " + serial.error);
    throw SerialNumberError("serial number cannot be read: " + serial.error);
  }
  Session& session = pass.session;
  session.sn = *serial.value;
  log_window(Level::Info, "Toughpad: " + session.sn);
  log_window(Level::Debug, "serial number from " + serial.source);
  session.hed = service_header(session.apiKey.value_or(""));
  return session.hed;
}

namespace {


double seconds_since(const Pass& pass, std::chrono::system_clock::time_point start) {
  return std::chrono::duration<double>(pass.clock().now() - start).count();
}

Folders device_listing(Pass& pass, const Project& project) {
  auto listing =
      getFolders(pass.net, project.uuid, pass.baseUrl(), pass.hed(), "project", pass.session.sn, false, &pass.warnings);
  if (!listing)
    throw std::runtime_error("folder listing of " + project.name + " failed: the service answered \"" +
                             kEmptyListing + "\"");
  return pilot_data_listing(pass, std::move(*listing), project.uuid, project.name);
}

// The machine's equipment UUID: the last equipment of the project named like the excavator.
// Pure: the last equipment of `list` named `machine`, or nothing.
std::string machine_uuid_in(const ordered_json& list, const std::optional<std::string>& machine) {
  std::string found;
  if (!machine) return found;
  for (const auto& e : list) {
    const std::string* name = text_at(e, "name");
    const std::string* uuid = text_at(e, "uuid");
    if (name && uuid && *name == *machine) found = *uuid;
  }
  return found;
}

std::string find_machine_uuid(const Pass& pass, const Project& project) {
  const fs::path& machine_file = pass.settings.pathActiveMaschine;
  std::optional<std::string> machine;
  std::error_code ec;
  if (lfs::exists(machine_file, ec)) machine = getActiveBaggerName(machine_file);
  const ordered_json list =
      getEquipmentByProject(pass.net, project.uuid, pass.baseUrl() + "/v1/equipment/by-project/", pass.hed());
  if (!list.is_array())
    throw std::runtime_error("the equipment list of " + project.name + " is not a list: " + list.dump().substr(0, 200));
  return machine_uuid_in(list, machine);
}

// The folders directly inside the device folder and directly inside the project folder are
// matched both ways: local ones missing in the cloud are created there, cloud ones missing
// on the PC are created here. Names are compared as local folder names (NFC; under Windows'
// name rules up to letter case and the safe form, and a name Windows cannot take is passed
// over with a WARNING, rules/names.h). Before that, local folders
// whose cloud folder was renamed since the last walk follow the rename.
//
// `listing` is the project's folder listing as the pass read it last (nothing: read here);
// returns the listing as it stands afterwards: read anew when a folder was created in the
// cloud, else `listing` itself.
Folders match_first_level(Pass& pass, const Project& project, std::optional<Folders> given) {
  pass.active_project_uuid = project.uuid;
  Folders listing = given ? std::move(*given) : device_listing(pass, project);
  const std::string& device = pass.toughpadOrdnerUUID;
  bool created = false;

  Folders known;
  try {
    known = known_listing_for(read_infrakit_folders(state_file(pass.settings.workdir, kInfrakitFolders)), project.uuid,
                              pass.uuidZARVOPilotDataOrdner);
  } catch (const std::exception&) {
    // No readable known listing: nothing counts as renamed or deleted (the walk says the same).
  }
  const fs::path folder = project_folder(pass.settings.data_root, pass.project);
  follow_cloud_renames(pass, known, device_tree_listing(listing, pass.session.sn), folder);

  // Lowest uuid first: of the cloud folders that are one folder on the PC, the one the
  // download keeps names it.
  std::vector<std::pair<std::string, std::string>> by_uuid;  // (uuid, name)
  for (const auto& r : listing) {
    const std::string* parent = text_at(r, "parentFolderUuid");
    const std::string* name = text_at(r, "name");
    if (parent && name && *parent == device) by_uuid.emplace_back(text_or_empty(r, "uuid"), *name);
  }
  std::stable_sort(by_uuid.begin(), by_uuid.end(), [](const auto& x, const auto& y) {
    return rules::kept_among({x.first, y.first}) == 0 && x.first != y.first;
  });
  std::vector<std::string> cloud;
  for (const auto& [uuid, name] : by_uuid) cloud.push_back(name);

  std::vector<std::string> local;
  std::error_code lec;
  const std::vector<FolderEntry> entries = list_folder(folder, lec);
  if (lec) throw fs::filesystem_error("cannot list folder", folder, lec);
  for (const auto& entry : entries) {
    if (entry.kind == FolderEntry::Kind::link) {
      pass.warnings.warn("link " + entry.path.string(),
                         "symbolic link " + printable(entry.path.string()) + " is not followed: left out");
      continue;
    }
    if (entry.kind == FolderEntry::Kind::folder) local.push_back(entry.path.filename().string());
  }

  // A local folder that the cloud held at the end of the last walk, and holds no longer, was
  // deleted in the cloud (or its removal here is still pending): creating it there again
  // would undo the user's deletion. The folder walk deletes it on the PC instead.
  std::set<std::string> deleted_in_cloud;
  auto key = [&pass](const std::string& name) { return rules::local_name_key(name, pass.names, false); };
  for (const auto& r : known) {
    const std::string* parent = text_at(r, "parentFolderUuid");
    const std::string* name = text_at(r, "name");
    if (parent && name && *parent == device) deleted_in_cloud.insert(key(*name));
  }
  std::set<std::string> cloud_keys;
  for (const auto& name : cloud) cloud_keys.insert(key(name));
  std::set<std::string> local_keys;
  for (const auto& name : local) local_keys.insert(key(name));

  for (const auto& name : local) {
    const std::string k = key(name);
    if (cloud_keys.count(k) || deleted_in_cloud.count(k)) continue;
    if (is_reserved_folder_name(name, pass.settings.nameOrdnerZARVOPilotData)) {
      pass.warnings.warn("reserved " + (folder / name).string(),
                         "local folder " + printable((folder / name).string()) +
                             " is not created in the cloud: \"" + printable(name) +
                             "\" is a name the cloud keeps for itself");
      continue;
    }
    if (const auto why = rules::unfit_name(name, pass.names)) {
      pass.warnings.warn(unusable_name_key(name), "local folder " + printable((folder / name).string()) +
                                                      " is not created in the cloud: " + *why);
      continue;
    }
    created = true;
    cloud_keys.insert(k);  // a second local folder of this name on the PC is this one
    try {
      create_folder_infrakit(pass.net, pass.baseUrl(), pass.hed(), device, rules::cloud_name(name));
    } catch (const http::BodyError&) {
      // The answer is not examined; a refused creation is tried again next time.
    }
    log_window(Level::Info, "/v1/folder POST" + device + ", " + name);
  }

  for (const auto& cloud_name : cloud) {
    if (local_keys.count(key(cloud_name))) continue;  // there already, perhaps in another form
    const std::string name = rules::folder_local_name(cloud_name, pass.names);
    auto why = is_usable_local_name(name) ? rules::unfit_name(name, pass.names) : std::optional<std::string>("");
    if (why) {
      pass.warnings.warn(unusable_name_key(cloud_name), "cloud folder name \"" + printable(cloud_name) +
                                                            "\" cannot be a local folder name" +
                                                            (why->empty() ? "" : ", " + *why) + ": skipped");
      continue;
    }
    const fs::path target = folder / name;
    std::error_code ec;
    if (lfs::exists(lfs::symlink_status(target, ec))) continue;
    if (!lfs::create_directory(target, ec) && ec)
      pass.warnings.warn(unusable_name_key(cloud_name), "cloud folder \"" + printable(cloud_name) +
                                                            "\" cannot be created here: " + ec.message() + ": skipped");
    else
      local_keys.insert(key(cloud_name));
  }
  if (created) return device_listing(pass, project);
  return listing;
}

std::vector<PathSegments> load_local_files(Pass& pass, const fs::path& folder) {
  const fs::path file = state_file(pass.settings.workdir, kLocalFiles);
  try {
    return read_local_files(file);
  } catch (const StateFileError& e) {
    log_window(Level::Warning, std::string("open local_files failed: ") + e.what());
  }
  auto scan = getFilesLocal(folder, &pass.warnings);
  write_local_files(file, scan);
  return scan;
}

Folders load_known_folders(const Pass& pass, const Folders& device_tree) {
  const fs::path file = state_file(pass.settings.workdir, kInfrakitFolders);
  try {
    return read_infrakit_folders(file);
  } catch (const StateFileError& e) {
    log_window(Level::Warning, std::string("creating folders tmp, sync will be in next iteration") + e.what());
  }
  write_infrakit_folders(file, device_tree);
  return {};
}

// Steps after the lookup; every failure goes to the caller's handler.
//
// The cloud is read once per pass: the lookup's folder listing serves the first-level
// matching, the device tree and the folder walk until a step creates folders (then it is
// read once more after that step), and each folder of the device tree is listed once, the
// documents listings serving the deletion step, the download phase and the upload phase.
void run_phases(Pass& pass, const synch::ActiveProject& active) {
  const Project& project = active.project();
  const Settings& settings = pass.settings;
  pass.synced_before = synced_before(settings.workdir, pass.project);
  if (pass.synced_before && sync_record_gone(settings.workdir))
    log_window(Level::Warning, "sync_record and its previous generation are missing although " + printable(pass.project) +
                                   " was synced before: a file without a record whose two sides differ is handled as a "
                                   "conflict");
  pass.machineUUID = find_machine_uuid(pass, project);
  getMachinePosition(settings, pass.net, pass.hed(), pass.machineUUID, active.software());
  Folders listing = match_first_level(
      pass, project, active.folders().empty() ? std::nullopt : std::optional<Folders>(active.folders()));
  const Folders device_tree = device_tree_listing(listing, pass.session.sn);

  PassListings listings;
  listings.list(pass.net, pass.baseUrl(), pass.hed(), device_tree, &pass.warnings);
  delFileInfrakitToLocal(pass, device_tree, pass.project, listings);
  const fs::path folder = project_folder(settings.data_root, pass.project);
  std::vector<PathSegments> local_files = load_local_files(pass, folder);
  const Folders known = load_known_folders(pass, device_tree);

  const std::vector<PathSegments> file_scan = getFilesLocal(folder, &pass.warnings);
  const std::vector<PathSegments> folder_scan = getFoldersLocal(folder, &pass.warnings);

  functions::convertDG1toXML(settings, file_scan);

  auto start = pass.clock().now();
  try {
    listing = downloadFromInfrakit_yield(pass, device_tree, local_files, known, project, folder_scan, listing, listings);
  } catch (const std::exception& e) {
    log_window(Level::Error, e.what());
    forget_provisioned_projects(pass.memory);
  }
  log_window(Level::Info, "download done in: " + format_seconds(seconds_since(pass, start)) + " sec.");

  start = pass.clock().now();
  uploadToInfrakit(pass, file_scan, project, listing, listings);
  log_window(Level::Info, "upload done in: " + format_seconds(seconds_since(pass, start)) + " sec.");
  try {
    mark_synced(settings.workdir, pass.project);
  } catch (const std::exception& e) {
    log_window(Level::Warning, std::string("synced_projects could not be written: ") + e.what());
  }

  // What the phases freed (listings, transfer buffers, the arenas of their worker threads)
  // goes back to the system before the process rests for the interval.
  release_free_memory();
  log_pass_traffic(pass);
}

// One pass after its start; see syncInfrakit().
PassOutcome pass_steps(Pass& pass, const std::function<void()>& started) {
  initialize_sync(pass);
  if (started) started();
  // The agent's running time and the pass's number: the backup area dates its copies by them.
  pass.settings.running_time->begin_pass(state_file(pass.settings.workdir, kRunningTimeFile), pass.clock());
  // The unfinished files of a run that was killed mid-write are removed once per process.
  if (!pass.memory.leftovers_removed) {
    pass.memory.leftovers_removed = true;
    remove_agent_leftovers({site_root(pass.settings.data_root), pass.settings.workdir}, pass.settings.partial_max_age_days);
  }

  log_window(Level::Info, "getAllProject available for user");
  pass.memory.allprojectsUser = getAllProjects(pass.net, pass.baseUrl(), pass.session.apiKey.value_or(""));

  log_window(Level::Info, "init 00_ZARVO_FOLDER->username_sn folders to all projects in infrakit");
  create_00_ZARVO_FOLDER(pass);

  log_window(Level::Info, "download all projects to zarvo-pilot-data if not yet available");
  getAllProjectsIfNotLocal(pass);

  log_window(Level::Info, "get active project, create 00_ZARVO_Folderd, add equipment");
  const synch::ActiveProject active = synch::getActiveProject(pass);
  if (!active.is_found()) {
    log_window(Level::Warning, "Project not found or inactive → projectUUID = " + active.shown_project_uuid() +
                                   ", active = " + active.shown_software() + ", skipping this sync iteration");
    forget_provisioned_projects(pass.memory);
    return PassOutcome::EndedEarly;
  }

  try {
    run_phases(pass, active);
  } catch (const std::exception& e) {
    log_window(Level::Error, std::string("error main thread: ") + e.what());
    forget_provisioned_projects(pass.memory);
    return PassOutcome::Failed;
  }
  return PassOutcome::Completed;
}

}  // namespace

PassOutcome syncInfrakit(Pass& pass, const std::function<void()>& started) {
  // Each message template of WARNING and worse is written a bounded number of times per pass.
  const LogPassScope log_scope;
  // After any failure of a pass the workspace of every project is checked again at the next.
  PassOutcome outcome;
  try {
    outcome = pass_steps(pass, started);
  } catch (...) {
    forget_provisioned_projects(pass.memory);
    log_pass_traffic(pass);
    throw;
  }
  log_pass_traffic(pass);  // a pass that ended before its end step
  return outcome;
}

}  // namespace zarvo
