#include "sync/provision.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <system_error>

#include "client/download.h"
#include "client/getProject.h"
#include "platform/clock.h"
#include "platform/long_fs.h"
#include "platform/fs.h"
#include "sync/active_project.h"
#include "sync/pilot_data.h"
#include "sync/scan.h"
#include "sync/synch.h"
#include "log/logger.h"

namespace zarvo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {


// The first `n` characters of UTF-8 text (never half a character).
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  // Each round steps over one lead byte and then its continuation bytes (10xxxxxx), so n counts
  // code points, not bytes. For "äb" with n = 1, i goes to 1, then to 2 past the second byte of
  // "ä", and the result is "ä". Text shorter than n comes back whole.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

std::string one_decimal(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

// Returns a reference into pass.memory, not a copy. A null value passes as well as an array: its
// size is 0, so callers see an empty list. Anything else throws, with at most 200 bytes of the
// value in the message.
const ordered_json& project_list(const Pass& pass) {
  const ordered_json& list = pass.memory.allprojectsUser;
  if (!list.is_array() && !list.is_null())
    throw std::runtime_error("the project list is not a list of projects: " + list.dump().substr(0, 200));
  return list;
}

// A project entry that the steps can work with: an object with a text "uuid" and "name".
bool usable_project(const ordered_json& p) { return text_at(p, "uuid") && text_at(p, "name"); }

// The position counts from 1, so callers pass i + 1. Both fields may be missing, because entries
// that failed usable_project are logged with this prefix too. The second of five projects, named
// Nord with uuid 1234567890, gives "[2/5] Nord (12345678...)".
std::string log_prefix(const ordered_json& project, std::size_t position, std::size_t count) {
  const std::string* name = text_at(project, "name");
  const std::string* uuid = text_at(project, "uuid");
  return "[" + std::to_string(position) + "/" + std::to_string(count) + "] " + (name ? *name : "withou name") +
         " (" + (uuid ? first_chars(*uuid, 8) : "???") + "...)";
}

// POST /v1/folder. Sent here rather than through create_folder_infrakit because the messages
// of a failed creation need the status and the raw body of any answer, JSON or not.
http::Response post_folder(const Pass& pass, const std::string& parent, const std::string& name,
                           const http::Timeouts& timeouts) {
  auto req = http::post(pass.baseUrl() + "/v1/folder", pass.hed());
  // Parent and name travel as query parameters; no body is set here.
  req.query = {{"parentUuid", parent}, {"name", name}};
  req.timeouts = timeouts;
  return http::request(pass.net, req);
}

// Creates the pilot-data folder below `root_uuid`; its uuid, or nothing after the ERROR line.
std::optional<std::string> create_pilot_folder(const Pass& pass, const std::string& P,
                                               const std::string& root_uuid) {
  log_window(Level::Info, P + " → creating 00 ZARVO-PILOT-DATA");
  http::Response answer;
  try {
    answer = post_folder(pass, root_uuid, pass.settings.nameOrdnerZARVOPilotData,
                         pass.settings.provision_timeouts.pilot_folder);
  } catch (const http::TransportError& e) {
    if (e.timed_out())
      log_window(Level::Error, P + " → TIMEOUT while creating 00 ZARVO-PILOT-DATA");
    else
      log_window(Level::Error, P + " → POST failed: " + e.what() + " | status=N/A");
    return std::nullopt;
  }
  const std::string status = std::to_string(answer.status);
  // The status is judged before the body is parsed, so an error answer that is not JSON is still
  // reported with its status.
  if (answer.status >= 400) {
    log_window(Level::Error, P + " → POST failed: HTTP status " + status + " | status=" + status);
    return std::nullopt;
  }
  ordered_json body;
  try {
    body = answer.json();
  } catch (const http::BodyError& e) {
    log_window(Level::Error, P + " → POST failed: " + e.what() + " | status=" + status);
    return std::nullopt;
  }
  // A success status alone is not enough here: the caller needs the new folder's uuid as the
  // parent of the device folder.
  const std::string* uuid = text_at(body, "uuid");
  if (!uuid) {
    log_window(Level::Error, P + " → Error in answer from API: the answer has no \"uuid\" | text=" +
                                 first_chars(answer.body, 200));
    return std::nullopt;
  }
  log_window(Level::Info, P + " → 00 ZARVO-PILOT-DATA created (uuid: " + first_chars(*uuid, 8) + "...)");
  return *uuid;
}

// Unlike the pilot folder, success is judged by the status alone and the body is never parsed,
// since nothing is created below this folder and its uuid is not needed. False leaves the project
// unconfirmed.
bool create_device_folder(const Pass& pass, const std::string& P, const std::string& pilot_uuid) {
  const std::string name = pass.session.username + "_" + pass.session.sn;
  log_window(Level::Info, P + " → creating user folder: " + name);
  try {
    auto answer = post_folder(pass, pilot_uuid, name, pass.settings.provision_timeouts.device_folder);
    if (answer.status >= 400) {
      log_window(Level::Error, P + " → user folder creating failed: HTTP status " + std::to_string(answer.status));
      return false;
    }
  } catch (const http::Error& e) {
    log_window(Level::Error, P + " → user folder creating failed: " + e.what());
    return false;
  }
  log_window(Level::Info, P + " → user folder created");
  return true;
}

// Who is signed in where: a change makes every project due.
std::string sign_in_identity(const Pass& pass) {
  // The line breaks keep the three parts apart; joined directly, "ab" + "c" and "a" + "bc" would
  // look like the same sign-in.
  return pass.session.username_full + "\n" + pass.session.sn + "\n" + pass.baseUrl();
}

// True when the project's pilot-data and device folders were found or made.
bool provision_project(Pass& pass, const ordered_json& project, const std::string& P) {
  const std::string& nameOrdnerZARVOPilotData = pass.settings.nameOrdnerZARVOPilotData;
  log_window(Level::Debug, P + " → call getFolders");
  const std::string* uuid = text_at(project, "uuid");
  std::optional<Folders> listing;
  const auto start = pass.clock().now();
  try {
    listing = getFolders(pass.net, *uuid, pass.baseUrl(), pass.hed(), "project", pass.session.sn, false, &pass.warnings);
    if (!listing) throw std::runtime_error(std::string("the folder listing answered \"") + kEmptyListing + "\"");
  } catch (const std::exception& e) {
    log_window(Level::Error, P + " getFolders failed: " + e.what());
    return false;
  }
  const double elapsed = std::chrono::duration<double>(pass.clock().now() - start).count();
  log_window(Level::Debug, P + " getFolders OK (" + std::to_string(listing->size()) + " folders, elapsed " +
                               one_decimal(elapsed) + "s)");

  // The pilot-data folder by the one rule of every step (with twins below the root: the one
  // that holds this PC's device folder, else the first); the device folder is looked for in
  // its tree alone. Where several root folders fit, the last one wins (the listing runs by
  // ascending depth).
  const PilotData choice = choose_pilot_data(pass, *listing, *uuid, text_or_empty(project, "name"));
  std::optional<std::string> root, pilot;
  if (choice.folder) pilot = text_or_empty(*choice.folder, "uuid");  // before the records move on
  const Folders in_tree = in_pilot_data_tree(std::move(*listing), choice, nameOrdnerZARVOPilotData);
  const std::string device_mark = "_" + pass.session.sn;
  bool device = false;
  for (const auto& r : in_tree) {
    const std::string* name = text_at(r, "name");
    const std::string* path = text_at(r, "folderPath");
    const std::string* id = text_at(r, "uuid");
    if (!name) continue;
    if (*name == "root" && id) root = *id;
    if (path && *path == "/" + nameOrdnerZARVOPilotData && name->find(device_mark) != std::string::npos)
      device = true;
  }
  if (!root) {
    log_window(Level::Error, P + " → NOT FOUND root UUID → overstep project");
    return false;
  }
  if (!pilot) {
    pilot = create_pilot_folder(pass, P, *root);
    if (!pilot) return false;
  }
  if (!device) return create_device_folder(pass, P, *pilot);
  return true;
}

// ".loc$": at least one character before "loc" at the very end (the character may be any
// but a line break).
bool is_loc_name(const std::string& name) {
  // The length test must come first: with fewer than four characters the subtractions would wrap
  // around. "a.loc" and "xloc" pass, "loc" alone does not.
  return name.size() >= 4 && name.compare(name.size() - 3, 3, "loc") == 0 && name[name.size() - 4] != '\n';
}

void fetch_loc_document(Pass& pass, const Project& project, const fs::path& folder) {
  auto devices = getAllFolders(pass.net, project.uuid, pass.baseUrl(), pass.hed(), "project", &pass.warnings);
  if (!devices)
    throw std::runtime_error("folder listing of " + project.name + " failed: the service answered \"" +
                             kEmptyListing + "\"");
  for (const auto& device : *devices) {
    bool fetched = false;
    for (const auto& entry : download_infrakit_documents(pass.net, pass.baseUrl(), pass.hed(), Folders{device}, project.name)) {
      const std::string* name = text_at(entry.record, "name");
      if (!name || !is_loc_name(*name)) continue;
      if (!is_safe_local_name(*name)) {
        log_window(Level::Warning, "document name \"" + *name + "\" cannot be a local file name: skipped");
        continue;
      }
      download_file(pass.net, pass.baseUrl(), entry.record, folder, pass.hed(), 0, false);
      fetched = true;
      break;
    }
    log_window(Level::Info, "Download finished.");
    if (fetched) break;
  }
}

}  // namespace

void create_00_ZARVO_FOLDER(Pass& pass) {
  const ordered_json& list = project_list(pass);
  if (list.empty()) {
    log_window(Level::Warning, "No projects (allprojectsUser empty) → step over create_00_ZARVO_FOLDER");
    return;
  }
  log_window(Level::Info, "create_00_ZARVO_FOLDER: begin for " + std::to_string(list.size()) + " projects");
  Memory& memory = pass.memory;
  // Confirmations belong to one sign-in. When it changes they are dropped before the loop, so that
  // none of them can suppress a check under the new one.
  if (memory.provisioned_for != sign_in_identity(pass)) {
    memory.provisioned_for = sign_in_identity(pass);
    memory.provisioned.clear();
  }
  // Read once, so every project confirmed in this pass carries the same time, the start of the
  // pass. A negative recheck setting becomes 0, which makes every project due each time.
  const auto now = pass.clock().now();
  const std::chrono::seconds recheck(std::max(0, pass.settings.provision_recheck_seconds));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ordered_json& project = list[i];
    if (!usable_project(project)) {
      // One odd entry (a null uuid, no name, not even an object) is passed over; the other
      // steps of the iteration pass over it without a word.
      const std::string P = project.is_object() ? log_prefix(project, i + 1, list.size())
                                                : "[" + std::to_string(i + 1) + "/" + std::to_string(list.size()) + "]";
      log_window(Level::Warning, P + " → the project list gives this project no uuid or name: passed over (" +
                                     printable(project.dump().substr(0, 200)) + ")");
      continue;
    }
    const std::string P = log_prefix(project, i + 1, list.size());
    const std::string uuid = text_field(project, "uuid");
    const auto it = memory.provisioned.find(uuid);
    const auto confirmed = it == memory.provisioned.end() ? std::nullopt : std::optional(it->second);
    if (!provision_due(confirmed, now, recheck)) {
      // confirmed holds a value here, because provision_due returns true when it is empty.
      const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - *confirmed).count();
      log_window(Level::Debug, P + " → folders found " + std::to_string(ago) + " s ago: checked again after " +
                                   std::to_string(recheck.count()) + " s");
      continue;
    }
    // The old confirmation goes before the check and only a success writes a new one, so a check
    // that fails or throws leaves the project due at the next pass.
    memory.provisioned.erase(uuid);
    if (provision_project(pass, project, P)) memory.provisioned[uuid] = now;
  }
  log_window(Level::Info, "create_00_ZARVO_FOLDER → done");
}

bool provision_due(std::optional<std::chrono::system_clock::time_point> confirmed,
                   std::chrono::system_clock::time_point now, std::chrono::seconds recheck) {
  // A recheck of zero turns the waiting off. Otherwise the limit itself counts as due: with 600 s,
  // a confirmation 599 s old is still good and one 600 s old is not.
  if (!confirmed || recheck.count() <= 0 || now < *confirmed) return true;
  return now - *confirmed >= recheck;
}

// Clearing the times is enough; the remembered sign-in may stay, since a project without a time is
// due anyway.
void forget_provisioned_projects(Memory& memory) { memory.provisioned.clear(); }

void getAllProjectsIfNotLocal(Pass& pass) {
  const fs::path root = site_root(pass.settings.data_root);
  std::vector<std::string> local;
  std::error_code lec;
  const std::vector<FolderEntry> entries = list_folder(root, lec);
  if (lec) throw fs::filesystem_error("cannot list folder", root, lec);
  for (const auto& entry : entries) {
    std::error_code ec;
    // NFC as well: a folder copied from a system that writes decomposed letters is still
    // the project's folder, and no twin of it is made.
    if (entry.kind == FolderEntry::Kind::folder || (entry.kind == FolderEntry::Kind::link && lfs::is_directory(entry.path, ec)))
      local.push_back(project_name_key(entry.path.filename().string()));
  }
  std::vector<std::string> created;
  const ordered_json& list = project_list(pass);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!usable_project(list[i])) continue;  // reported by create_00_ZARVO_FOLDER
    const std::string name = text_field(list[i], "name");
    const std::string lower = project_name_key(name);
    if (std::find(local.begin(), local.end(), lower) != local.end()) continue;

    log_window(Level::Info, "This project: " + name + " is not yet on this PC. It will be downloaded from Infrakit.");
    if (!is_safe_local_name(name)) {
      log_window(Level::Warning, "project name \"" + name + "\" cannot be a local folder name: skipped");
      continue;
    }
    const fs::path folder = root / name;
    std::error_code ec;
    // A folder made for an earlier project of this list whose name differs only in letter
    // case counts as existing, as it does on a file system that ignores case.
    if (lfs::exists(lfs::symlink_status(folder, ec)) ||
        std::find(created.begin(), created.end(), lower) != created.end())
      continue;
    for (const char* sub : {"Gewerk", "Homogenbereichsassistent", "Lokalisierung", "Sicher"})
      lfs::create_directories(folder / sub);
    created.push_back(lower);

    auto project = getProjectUUID(pass.net, pass.baseUrl(), pass.session.apiKey.value_or(""), name);
    if (!project) throw std::runtime_error("project " + name + " not found on the service");
    fetch_loc_document(pass, *project, folder);

    // The plans folders and their documents are read as well; nothing of them is kept.
    auto plans = getFolders(pass.net, project->uuid, pass.baseUrl(), pass.hed(), "project", pass.session.sn, true,
                            &pass.warnings);
    if (!plans)
      throw std::runtime_error("plans listing of " + name + " failed: the service answered \"" + kEmptyListing +
                               "\"");
    (void)download_infrakit_documents(pass.net, pass.baseUrl(), pass.hed(), *plans, name);
  }
}

}  // namespace zarvo
