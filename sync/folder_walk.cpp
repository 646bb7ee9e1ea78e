#include "sync/folder_walk.h"

#include <stdexcept>
#include <system_error>

#include "platform/fs.h"
#include "shell/shared.h"
#include "sync/active_project.h"
#include "sync/download_phase.h"
#include "sync/phases.h"
#include "sync/state_files.h"
#include "ui/logger.h"

namespace zarvo {

namespace fs = std::filesystem;

namespace {

// The project's folder listing with the device filter; the marker "empty" is a failure.
Folders read_listing(const Project& project, const http::Headers& hed) {
  auto listing = getFolders(project.uuid, shared.baseUrl, hed, "project", shared.sn, false);
  if (!listing) throw std::runtime_error("folder listing of project " + project.name + ": " + kEmptyListing);
  return *listing;
}

bool text_is(const Record& r, const char* key, const std::string& want) {
  if (!r.is_object()) return false;
  const auto it = r.find(key);
  return it != r.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The first record named `name` whose parent path is `parent_path` (exact, case-sensitive).
const Record* find_folder(const Folders& listing, const std::string& name, const std::string& parent_path) {
  for (const auto& r : listing)
    if (text_is(r, "name", name) && text_is(r, "folderPath", parent_path)) return &r;
  return nullptr;
}

void remove_entry(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);  // a link is removed, not what it names
  if (ec) throw fs::filesystem_error("cannot remove", p, ec);
}

void delete_tree(const fs::path& p) {
  const fs::file_status st = fs::symlink_status(p);
  if (fs::is_directory(st)) {
    std::vector<fs::path> children;
    for (const auto& e : fs::directory_iterator(p)) children.push_back(e.path());
    for (const auto& c : children) delete_tree(c);
  }
  const RemovalOperation& remove = removal_operation();
  try {
    remove(p);
  } catch (const fs::filesystem_error& e) {
    remove_readonly(remove, p, e);
  }
}

// The folders below the project folder, outermost first: segments 5 and up.
std::vector<std::string> segments_below_project(const PathSegments& local) {
  if (local.size() <= 5) return {};
  return {local.begin() + 5, local.end()};
}

}  // namespace

std::string common_prefix() {
  return "/" + shared.nameOrdnerZARVOPilotData + "/" + shared.username + "_" + shared.sn;
}

Folders known_listing_for(const Folders& known, const std::string& project_uuid) {
  for (const auto& r : known)
    if (!text_is(r, kListingProjectKey, project_uuid)) return {};
  return known;
}

void write_folder_listing(const Folders& listing, const std::string& project_uuid) {
  Folders marked = listing;
  for (auto& r : marked)
    if (r.is_object()) r[kListingProjectKey] = project_uuid;
  write_infrakit_folders(state_file(kInfrakitFolders), marked);
}

RemovalOperation& removal_operation() {
  static RemovalOperation op = remove_entry;
  return op;
}

void remove_readonly(const RemovalOperation& remove, const fs::path& path, const fs::filesystem_error& failure) {
  if (!is_access_denied(failure.code())) throw failure;
  if (const std::error_code ec = clear_readonly(path))
    throw fs::filesystem_error("cannot clear the read-only state of", path, ec);
  remove(path);
}

void delete_folder_tree(const fs::path& folder) { delete_tree(folder); }

void folder_walk(const http::Headers& hed, Folders current, const Folders& known, const Project& project,
                 const std::vector<PathSegments>& folder_scan) {
  const std::string prefix = common_prefix();
  // The listing is read once at the start and again after each folder the walk creates; the
  // cloud changes in between only through those creations. Reading it anew after every local
  // folder would cost one whole folder tree per folder, quadratic on a large site and a
  // metered link, for the same records.
  bool fresh = false;     // `current` was read during this walk
  bool unwritten = false;  // `current` differs from what infrakit_folders holds
  try {
    for (const auto& local : folder_scan) {
      const fs::path path = join_segments(local);
      const std::string shown = path.string();
      std::string parent = synch::toughpadOrdnerUUID;
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(path, ec))) continue;

      const std::vector<std::string> segments = segments_below_project(local);
      std::string expected = prefix;  // the parent path of the segment at hand
      for (const auto& v : segments) {
        if (const Record* r = find_folder(current, v, expected)) {
          parent = text_field(*r, "uuid");
        } else if (find_folder(known, v, expected)) {
          log_window(Level::Info, "Folder '" + v + "' (path: " + shown +
                                      ") was founded in LOCAL_INFRAKIT_FOLDERS, but is not on the server. It will be "
                                      "deleted from local path!'.");
          if (fs::exists(fs::symlink_status(path, ec))) {
            try {
              delete_folder_tree(path);
              log_window(Level::Info, "Folder '" + shown + "' and its contents deleted successfully.");
            } catch (const fs::filesystem_error& e) {
              log_window(Level::Error, "Error: " + e.code().message() + ". Could not delete folder '" + shown + "'.");
            }
          } else {
            log_window(Level::Info, "Folder '" + shown + "' does not exist.");
          }
          break;
        } else {
          log_window(Level::Info, "New folder to upload: '" + v + "' (path: " + shown +
                                      ") current_parent_uuid: " + parent);
          const CreatedFolder created = create_folder_infrakit(shared.baseUrl, hed, parent, v);
          if (created.status >= 400)
            throw http::StatusError(created.status, created.body.dump(),
                                    "HTTP status " + std::to_string(created.status) + " (" +
                                        http::redact(shared.baseUrl + "/v1/folder") + ")");
          parent = text_field(created.body, "uuid");
          current = read_listing(project, hed);
          fresh = unwritten = true;
        }
        expected += "/" + v;
      }

      if (!fresh) {
        current = read_listing(project, hed);
        fresh = unwritten = true;
      }
      if (unwritten) {
        write_folder_listing(current, project.uuid);
        unwritten = false;
      }
    }
  } catch (const http::TransportError& e) {
    log_window(Level::Error, std::string("Error processing API call: ") + e.what());
    throw;
  } catch (const http::StatusError& e) {
    log_window(Level::Error, std::string("Error processing API call: ") + e.what());
    throw;
  } catch (const std::exception& e) {
    log_window(Level::Error, std::string("Unexpected error: ") + e.what());
    throw;
  }
}

Folders downloadFromInfrakit_yield(const http::Headers& hed, const Folders& device_tree,
                                   std::vector<PathSegments>& local_files, const Folders& known_folders,
                                   const Project& project, const std::vector<PathSegments>& folder_scan) {
  log_window(Level::Info, "download files from infrakit...");
  download_folder_content_async(shared.baseUrl, hed, device_tree, shared.project, local_files);

  const Folders known = known_listing_for(known_folders, project.uuid);
  if (known.empty() && !known_folders.empty())
    log_window(Level::Info, "the known folder listing is not one of project " + project.name +
                                ": no local folder is deleted in this pass");
  folder_walk(hed, device_tree, known, project, folder_scan);
  return read_listing(project, hed);
}

}  // namespace zarvo
