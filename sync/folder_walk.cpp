#include "sync/folder_walk.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/fs.h"
#include "rules/paths.h"
#include "platform/long_fs.h"
#include "sync/active_project.h"
#include "sync/backup.h"
#include "sync/download_phase.h"
#include "sync/phases.h"
#include "sync/pilot_data.h"
#include "sync/remote_deletions.h"
#include "sync/state_files.h"
#include "log/logger.h"

namespace zarvo {

namespace fs = std::filesystem;

namespace {

// The project's folder listing with the device filter; the marker "empty" is a failure.
// The pilot-data folder's tree alone (pilot_data_listing()): a twin's folders have the same
// paths and would match the local folders as well.
Folders read_listing(Pass& pass, const Project& project) {
  auto listing =
      getFolders(pass.net, project.uuid, pass.baseUrl(), pass.hed(), "project", pass.session.sn, false, &pass.warnings);
  if (!listing) throw std::runtime_error("folder listing of project " + project.name + ": " + kEmptyListing);
  return pilot_data_listing(pass, std::move(*listing), project.uuid, project.name);
}



// One folder on the PC: equal as local folder names (NFC; under Windows' rules letter case
// folded and the safe form taken).
bool same_name(const std::string* a, const std::string& b, rules::NameRules names) {
  return a && (*a == b || rules::local_name_key(*a, names, false) == rules::local_name_key(b, names, false));
}

// Parent paths compared part by part as same_name() compares names.
bool same_path(const std::string* a, const std::string& b, rules::NameRules names) {
  if (!a) return false;
  if (*a == b) return true;
  const auto pa = rules::split_folder_path(*a);
  const auto pb = rules::split_folder_path(b);
  if (pa.size() != pb.size()) return false;
  for (std::size_t i = 0; i < pa.size(); ++i)
    if (!same_name(&pa[i], pb[i], names)) return false;
  return true;
}

// The record named `name` whose parent path is `parent_path`; of several that are one folder
// on the PC, the kept one.
const Record* find_folder(const Folders& listing, const std::string& name, const std::string& parent_path,
                          rules::NameRules names = {}) {
  std::vector<const Record*> found;
  for (const auto& r : listing)
    if (same_name(text_at(r, "name"), name, names) && same_path(text_at(r, "folderPath"), parent_path, names))
      found.push_back(&r);
  if (found.size() <= 1) return found.empty() ? nullptr : found.front();
  std::vector<std::string> uuids;
  for (const Record* r : found) uuids.push_back(text_or_empty(*r, "uuid"));
  return found[rules::kept_among(uuids)];
}

const Record* find_by_uuid(const Folders& listing, const std::string& uuid) {
  if (uuid.empty()) return nullptr;
  for (const auto& r : listing)
    if (text_is(r, "uuid", uuid)) return &r;
  return nullptr;
}

// The folders below the project folder, outermost first: segments 5 and up.
std::vector<std::string> segments_below_project(const PathSegments& local) {
  if (local.size() <= 5) return {};
  return {local.begin() + 5, local.end()};
}

}  // namespace

std::string common_prefix(const Pass& pass) {
  return "/" + pass.settings.nameOrdnerZARVOPilotData + "/" + pass.session.username + "_" + pass.session.sn;
}

bool is_reserved_folder_name(const std::string& name, const std::string& pilot_name) {
  return name == "_trash" || nfc_name(name) == nfc_name(pilot_name);
}

std::optional<fs::path> local_folder_in_device_tree(const Record& folder, const std::string& device_path,
                                                    const fs::path& project_dir, rules::NameRules names) {
  const std::string* cloud_name = text_at(folder, "name");
  const std::string* path = text_at(folder, "folderPath");
  if (!cloud_name || !path) return std::nullopt;
  const std::string local_name = rules::folder_local_name(*cloud_name, names);
  const std::string* name = &local_name;
  if (!is_usable_local_name(*name) || rules::unfit_name(*name, names)) return std::nullopt;
  const std::string nfc_path = nfc_name(*path);
  const std::string nfc_device = nfc_name(device_path);
  if (!inside_device_folder(nfc_path, nfc_device)) return std::nullopt;
  fs::path out = project_dir;
  const std::string below =
      path->starts_with(device_path) ? path->substr(device_path.size()) : nfc_path.substr(nfc_device.size());
  for (std::size_t at = 0; at < below.size();) {
    std::size_t next = below.find('/', at);
    if (next == std::string::npos) next = below.size();
    const std::string part = rules::folder_local_name(below.substr(at, next - at), names);
    if (!part.empty()) {
      if (!is_usable_local_name(part) || rules::unfit_name(part, names)) return std::nullopt;
      out /= part;
    }
    at = next + 1;
  }
  return out / *name;
}

SegmentLookup match_segment(const Folders& current, const Folders& known, const std::string& name,
                            const std::string& parent_path, rules::NameRules names) {
  if (const Record* r = find_folder(current, name, parent_path, names)) return {SegmentMatch::InCloud, r};
  if (const Record* k = find_folder(known, name, parent_path, names)) return {SegmentMatch::DroppedByCloud, k};
  return {};
}

std::vector<GoneFolder> gone_folders(const Folders& known, const Folders& current, const std::string& device_path,
                                     rules::NameRules names) {
  const std::string nfc_device = nfc_name(device_path);
  std::vector<GoneFolder> out;
  for (const auto& r : known) {
    const std::string* name = text_at(r, "name");
    const std::string* path = text_at(r, "folderPath");
    if (!name || !path || !inside_device_folder(nfc_name(*path), nfc_device)) continue;
    if (find_folder(current, *name, *path, names)) continue;
    GoneFolder g{r, std::nullopt};
    if (const std::string* uuid = text_at(r, "uuid"))
      if (const Record* now = find_by_uuid(current, *uuid)) g.renamed_to = *now;
    out.push_back(std::move(g));
  }
  return out;
}

bool is_held_back(const Record& folder) {
  if (!folder.is_object()) return false;
  const auto it = folder.find("heldBack");
  return it != folder.end() && it->is_boolean() && it->get<bool>();
}

Folders held_back_records(const Folders& known) {
  Folders out;
  for (const auto& r : known)
    if (is_held_back(r)) out.push_back(r);
  return out;
}

std::vector<fs::path> folders_to_remove(const Folders& known, const Folders& current, const std::string& device_path,
                                        const fs::path& project_dir, rules::NameRules names) {
  std::vector<fs::path> out;
  for (const auto& g : gone_folders(known, current, device_path, names)) {
    if (g.renamed_to) continue;
    const auto local = local_folder_in_device_tree(g.known, device_path, project_dir, names);
    std::error_code ec;
    if (!local || !lfs::is_directory(lfs::symlink_status(*local, ec))) continue;
    out.push_back(*local);
  }
  std::sort(out.begin(), out.end());
  std::vector<fs::path> outermost;
  for (const auto& p : out) {
    if (!outermost.empty()) {
      const fs::path rel = p.lexically_relative(outermost.back());
      if (!rel.empty() && *rel.begin() != "..") continue;
    }
    outermost.push_back(p);
  }
  return outermost;
}

void follow_cloud_renames(const Pass& pass, const Folders& known, const Folders& current, const fs::path& project_dir) {
  const std::string device_path = common_prefix(pass);
  const fs::path& data_root = pass.settings.data_root;
  std::vector<GoneFolder> gone = gone_folders(known, current, device_path, pass.names);
  // Outermost first: a renamed parent takes its children along, whose old paths are gone then.
  auto depth = [](const Record& r) -> std::int64_t {
    const auto it = r.is_object() ? r.find("depth") : r.end();
    return it != r.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  std::stable_sort(gone.begin(), gone.end(),
                   [&](const GoneFolder& a, const GoneFolder& b) { return depth(a.known) < depth(b.known); });
  std::optional<SyncRecords> records;  // loaded at the first rename
  for (const auto& g : gone) {
    if (!g.renamed_to) continue;
    const auto from = local_folder_in_device_tree(g.known, device_path, project_dir, pass.names);
    const auto to = local_folder_in_device_tree(*g.renamed_to, device_path, project_dir, pass.names);
    if (!from || !to || *from == *to) continue;
    std::error_code ec;
    if (!lfs::is_directory(lfs::symlink_status(*from, ec)) || lfs::exists(lfs::symlink_status(*to, ec))) continue;
    if (!inside_data_root_without_links(data_root, *from) || !inside_data_root_without_links(data_root, to->parent_path()))
      continue;
    const fs::path rel = to->lexically_relative(*from);
    if (!rel.empty() && *rel.begin() != "..") continue;  // into itself
    lfs::create_directories(to->parent_path(), ec);
    if (!ec) lfs::rename(*from, *to, ec);
    if (ec) {
      log_window(Level::Warning, "folder " + printable(from->string()) + " was renamed in the cloud, but cannot be "
                                 "renamed to " + printable(to->string()) + " here: " + ec.message());
      continue;
    }
    log_window(Level::Info, "Folder '" + printable(from->string()) + "' was renamed in the cloud: renamed to '" +
                                printable(to->string()) + "'");
    // The files' records go along, so the files below keep their last sync at the new path.
    const auto below = [&](const fs::path& p) {
      rules::Segments out;
      for (const auto& c : p.lexically_relative(project_dir))
        if (c != ".") out.push_back(c.string());
      return out;
    };
    if (!records) records.emplace(SyncRecords::load(state_file(pass.settings.workdir, kSyncRecord)));
    records->move_below(pass.project, below(*from), below(*to));
  }
  if (!records) return;
  try {
    records->save();
  } catch (const std::exception& e) {
    log_window(Level::Warning, std::string("sync_record could not be written: ") + e.what());
  }
}

Folders known_listing_for(const Folders& known, const std::string& project_uuid, const std::string& pilot_uuid) {
  for (const auto& r : known)
    if (!text_is(r, kListingProjectKey, project_uuid)) return {};
  if (pilot_uuid.empty()) return known;
  return in_pilot_data_tree(known, pilot_uuid);
}

void write_folder_listing(const fs::path& workdir, const Folders& listing, const std::string& project_uuid) {
  Folders marked = listing;
  for (auto& r : marked)
    if (r.is_object()) r[kListingProjectKey] = project_uuid;
  write_infrakit_folders(state_file(workdir, kInfrakitFolders), marked);
}

std::set<fs::path> files_the_cloud_held(const fs::path& workdir, const std::string& project, const fs::path& project_dir,
                                        rules::NameRules names) {
  std::set<fs::path> out;
  try {
    for (const auto& e : read_infrakit_files(state_file(workdir, kInfrakitFiles))) {
      if (e.project != project) continue;
      const auto folder = local_folder_of_document(e.record, project_dir, names);
      const auto name = local_file_name(e.record);
      if (folder && name) out.insert((*folder / *name).lexically_normal());
    }
  } catch (const std::exception&) {
    // No memory: no file counts as held.
  }
  return out;
}

std::size_t held_files_below(const fs::path& folder, const std::set<fs::path>& held) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : list_tree(folder, ec))
    if (e.kind == FolderEntry::Kind::file && held.count(e.path.lexically_normal())) ++n;
  return n;
}

namespace {

// The stamps of the files below `folder`, by their path below it.
std::map<fs::path, FileStamp> file_stamps_below(const fs::path& folder) {
  std::map<fs::path, FileStamp> out;
  std::error_code ec;
  for (const FolderEntry& entry : list_tree(folder, ec)) {
    if (entry.kind != FolderEntry::Kind::file) continue;
    try {
      if (const auto s = file_stamp(entry.path)) out.emplace(entry.path.lexically_relative(folder), *s);
    } catch (const std::exception&) {
      // Not examined: a later look that can examine it sees a difference.
    }
  }
  return out;
}

// Takes local folder `path` away into the backup area. True when it is gone from the data
// root; false (after logging why) when it stays.
bool take_folder_away(const Pass& pass, const fs::path& path, const std::string& shown) {
  if (!inside_data_root_without_links(pass.settings.data_root, path)) {
    log_window(Level::Error, "Error: the folder lies behind a symbolic link. Could not delete folder '" + shown + "'.");
    return false;
  }
  const fs::path project_dir = project_folder(pass.settings.data_root, pass.project);
  const std::set<fs::path> held = files_the_cloud_held(pass.settings.workdir, pass.project, project_dir, pass.names);
  const SyncRecords records = SyncRecords::load(state_file(pass.settings.workdir, kSyncRecord));
  // The user's own work in it: files the cloud never had, and synced files changed on the PC
  // since the last sync.
  std::vector<fs::path> own;
  // What the decision saw: every file below the folder; the folder goes only as it was then.
  const std::map<fs::path, FileStamp> seen = file_stamps_below(path);
  std::error_code ec;
  for (const auto& e : list_tree(path, ec)) {
    if (e.kind != FolderEntry::Kind::file) continue;
    if (!held.count(e.path.lexically_normal()) || edited_since_sync(records, pass.project, project_dir, e.path))
      own.push_back(e.path);
  }

  BackupArea area = backup_area(pass.settings);
  const BackupArea::Judge as_seen = [&seen](const fs::path& taken) { return file_stamps_below(taken) == seen; };
  BackupArea::Checked taken = area.keep_checked(path, pass.project, project_dir, as_seen);
  if (!taken.copy && !taken.changed && lfs::exists(lfs::symlink_status(path, ec))) {
    // The read-only rule: a move refused for lack of rights is tried once more after the
    // read-only state of the folder (and of the folder that holds it) is taken away.
    if (!clear_readonly(path)) taken = area.keep_checked(path, pass.project, project_dir, as_seen);
  }
  if (taken.changed) {
    log_window(Level::Warning, "conflict: folder " + shown +
                                   " was changed on the PC after its removal in the cloud was seen: it stays, the "
                                   "next pass decides");
    return false;
  }
  const std::optional<fs::path>& kept = taken.copy;
  if (!kept && lfs::exists(lfs::symlink_status(path, ec))) {
    log_window(Level::Error, "Error: it could not be moved into the backup area. Could not delete folder '" + shown +
                                 "'.");
    return false;
  }
  if (!own.empty() && kept) {
    std::string names;
    for (std::size_t i = 0; i < own.size() && i < 10; ++i)
      names += (i ? ", " : "") + printable(own[i].lexically_relative(path).string());
    if (own.size() > 10) names += ", ...";
    log_window(Level::Warning, "folder " + shown + " was removed in the cloud while it held " +
                                   std::to_string(own.size()) +
                                   " file(s) the cloud never had or that changed on the PC since the last sync (" + names +
                                   "): they are kept in " + printable(kept->string()));
    showNotification("Folder " + path.filename().string() + " was removed in the cloud; " +
                     std::to_string(own.size()) + " file(s) of yours from it are kept in " + kept->string());
  }
  return true;
}

// True when one of the segments is a name kept for the cloud; one WARNING per such folder
// and pass (the folders below it are passed over with it).
bool reserved_segment(Pass& pass, const std::vector<std::string>& segments) {
  fs::path reserved = project_folder(pass.settings.data_root, pass.project);
  for (const auto& v : segments) {
    reserved /= v;
    if (is_reserved_folder_name(v, pass.settings.nameOrdnerZARVOPilotData)) {
      pass.warnings.warn("reserved " + reserved.string(),
                         "local folder " + printable(reserved.string()) + " is not created in the cloud: \"" +
                             printable(v) + "\" is a name the cloud keeps for itself");
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Folders> folder_walk(Pass& pass, std::optional<Folders> start, const Folders& known,
                                   const Project& project, const std::vector<PathSegments>& folder_scan,
                                   PassListings* listings) {
  const std::string prefix = common_prefix(pass);
  const fs::path project_dir = project_folder(pass.settings.data_root, pass.project);
  // The cloud changes during the walk only through the folders it creates: each creation's
  // answer is applied to the listing, and the listing is read once more after the walk when
  // it created anything. Reading the whole tree per local folder or per creation would cost
  // one folder tree each, quadratic on a large site and a metered link, for the same records.
  Folders current;
  bool unwritten = true;  // `current` is not yet what infrakit_folders holds
  std::size_t created_count = 0;
  // Known records whose local folder is still on the PC although the cloud dropped them (a
  // failed or held-back removal): they stay in infrakit_folders until the folder is gone.
  Folders pending;
  auto keep_pending = [&](const Record& r) {
    for (const auto& p : pending)
      if (p == r) return;
    pending.push_back(r);
    unwritten = true;
  };
  auto write_listing = [&] {
    Folders out = current;
    for (const auto& p : pending)
      if (!find_folder(out, text_field(p, "name"), text_field(p, "folderPath"), pass.names)) out.push_back(p);
    write_folder_listing(pass.settings.workdir, out, project.uuid);
    unwritten = false;
  };

  bool hold = false;
  bool allowed = false;
  try {
    if (start)
      current = std::move(*start);
    else
      current = read_listing(pass, project);
    // The mass-deletion guard: the deletion step took the decision for this pass, foreseeing
    // these removals; without it (its listing failed) the walk takes it for them alone.
    if (pass.deletion_decision) {
      hold = pass.deletion_decision->hold;
      allowed = pass.deletion_decision->allowed;
    } else {
      const std::vector<fs::path> removals = folders_to_remove(known, current, prefix, project_dir, pass.names);
      const std::vector<fs::path> held_removals =
          folders_to_remove(held_back_records(known), current, prefix, project_dir, pass.names);
      std::size_t files = 0, held_files = 0;
      if (!removals.empty()) {
        const std::set<fs::path> held =
            files_the_cloud_held(pass.settings.workdir, pass.project, project_dir, pass.names);
        for (const auto& f : removals) files += held_files_below(f, held);
        for (const auto& f : held_removals) held_files += held_files_below(f, held);
      }
      held_files = std::min(held_files, files);
      if (files > 0) {
        std::size_t synced = 0;
        try {
          std::set<std::pair<std::string, std::string>> keys;
          for (const auto& e : read_infrakit_files(state_file(pass.settings.workdir, kInfrakitFiles)))
            if (e.project == pass.project) keys.emplace(text_field(e.record, "folderPath"), text_field(e.record, "name"));
          synced = keys.size();
        } catch (const std::exception&) {
        }
        const DeletionDecision d = decide_deletions(pass, files - held_files, synced, pass.project, held_files);
        hold = d.hold;
        allowed = d.allowed;
      }
    }

    for (const auto& local : folder_scan) {
      const fs::path path = join_segments(local);
      const std::string shown = path.string();
      std::string parent = pass.toughpadOrdnerUUID;
      std::error_code ec;
      if (!lfs::exists(lfs::symlink_status(path, ec))) continue;

      const std::vector<std::string> segments = segments_below_project(local);
      std::string expected = prefix;  // the parent path of the segment at hand
      for (const auto& v : segments) {
        const SegmentLookup found = match_segment(current, known, v, expected, pass.names);
        if (found.match == SegmentMatch::InCloud) {
          parent = text_field(*found.folder, "uuid");
          // The cloud's own spelling of the folder (its case, the characters its safe form
          // replaced) is the parent path of the folders below it.
          expected = text_field(*found.folder, "folderPath") + "/" + text_field(*found.folder, "name");
          continue;
        } else if (found.match == SegmentMatch::DroppedByCloud) {
          const Record* k = found.folder;
          // A removal held back once waits for the allowance, whatever this pass's counts say.
          if (!allowed && (hold || is_held_back(*k))) {
            Record marked = *k;
            marked["heldBack"] = true;
            keep_pending(marked);
            break;
          }
          log_window(Level::Info, "Folder '" + v + "' (path: " + shown +
                                      ") was founded in LOCAL_INFRAKIT_FOLDERS, but is not on the server. It will be "
                                      "deleted from local path!'.");
          if (lfs::exists(lfs::symlink_status(path, ec))) {
            if (take_folder_away(pass, path, shown))
              log_window(Level::Info, "Folder '" + shown + "' and its contents deleted successfully.");
            else
              keep_pending(*k);
          } else {
            log_window(Level::Info, "Folder '" + shown + "' does not exist.");
          }
          break;
        } else {
          if (reserved_segment(pass, segments)) break;
          if (const auto why = rules::unfit_name(v, pass.names)) {
            pass.warnings.warn(unusable_name_key(v), "local folder " + printable(shown) +
                                                         " is not created in the cloud: " + *why);
            break;
          }
          log_window(Level::Info, "New folder to upload: '" + v + "' (path: " + shown +
                                      ") current_parent_uuid: " + parent);
          const CreatedFolder created = create_folder_infrakit(pass.net, pass.baseUrl(), pass.hed(), parent, rules::cloud_name(v));
          if (created.status >= 400)
            throw http::StatusError(created.status, created.body.dump(),
                                    "HTTP status " + std::to_string(created.status) + " (" +
                                        http::redact(pass.baseUrl() + "/v1/folder") + ")");
          const std::string created_in = parent;
          parent = text_field(created.body, "uuid");
          // The new folder as the answer gives it, with what was asked for where the answer
          // leaves it out: later local folders find it under its name and parent path.
          Record added = created.body.is_object() ? created.body : Record::object();
          if (!text_at(added, "name")) added["name"] = rules::cloud_name(v);
          if (!text_at(added, "folderPath")) added["folderPath"] = expected;
          if (!text_at(added, "parentFolderUuid")) added["parentFolderUuid"] = created_in;
          current.push_back(std::move(added));
          if (listings) listings->created_folder(parent);
          ++created_count;
          unwritten = true;
        }
        expected += "/" + v;
      }

      if (unwritten) write_listing();
    }
    if (created_count == 0) return std::nullopt;
    current = read_listing(pass, project);
    write_listing();
    return current;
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

Folders downloadFromInfrakit_yield(Pass& pass, const Folders& device_tree, std::vector<PathSegments>& local_files,
                                   const Folders& known_folders, const Project& project,
                                   const std::vector<PathSegments>& folder_scan) {
  log_window(Level::Info, "download files from infrakit...");
  download_folder_content_async(pass, device_tree, local_files);

  const Folders known = known_listing_for(known_folders, project.uuid, pass.uuidZARVOPilotDataOrdner);
  if (known.empty() && !known_folders.empty())
    log_window(Level::Info, "the known folder listing is not one of project " + project.name +
                                ": no local folder is deleted in this pass");
  // Without the pass's folder listing the walk reads it once at its start.
  if (auto after = folder_walk(pass, std::nullopt, known, project, folder_scan, nullptr)) return *after;
  return read_listing(pass, project);
}

Folders downloadFromInfrakit_yield(Pass& pass, const Folders& device_tree, std::vector<PathSegments>& local_files,
                                   const Folders& known_folders, const Project& project,
                                   const std::vector<PathSegments>& folder_scan, const Folders& listing,
                                   PassListings& listings) {
  log_window(Level::Info, "download files from infrakit...");
  download_folder_content_async(pass, device_tree, local_files, listings);

  const Folders known = known_listing_for(known_folders, project.uuid, pass.uuidZARVOPilotDataOrdner);
  if (known.empty() && !known_folders.empty())
    log_window(Level::Info, "the known folder listing is not one of project " + project.name +
                                ": no local folder is deleted in this pass");
  // The cloud is as the pass read it unless the walk created folders; then it was read anew.
  if (auto after = folder_walk(pass, listing, known, project, folder_scan, &listings)) return *after;
  return listing;
}

}  // namespace zarvo
