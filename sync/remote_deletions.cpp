#include "sync/remote_deletions.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>

#include "platform/long_fs.h"
#include "sync/backup.h"
#include "sync/download_phase.h"
#include "sync/folder_walk.h"
#include "sync/pal_archive.h"
#include "sync/phases.h"
#include "sync/state_files.h"
#include "log/logger.h"

namespace zarvo {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr const char* kDeleteWarning =
    "Delete files: Error occurred. Local files will sync with Infrakit in the next iteration. Error: ";

// The local file of a stored record, or nothing (after one WARNING per name and pass) when
// its names cannot be a local path here.
std::optional<fs::path> local_copy_of(Pass& pass, const Record& record, const fs::path& project_dir) {
  const std::string name = text_field(record, "name");
  const auto folder = local_folder_of_document(record, project_dir, pass.names);
  const auto file_name = local_file_name(record);
  bool usable = folder && file_name && is_usable_local_name(*file_name) && !rules::unfit_name(*file_name, pass.names);
  if (usable)
    for (const auto& part : folder->lexically_relative(project_dir))
      if (part != "." && (!is_usable_local_name(part.string()) || rules::unfit_name(part.string(), pass.names)))
        usable = false;
  if (!usable) {
    const std::string where = text_field(record, "folderPath") + "/" + name;
    pass.warnings.warn("deletion name " + where,
                       "document " + printable(where) + " cannot name a local file here: nothing deleted for it");
    return std::nullopt;
  }
  // The PC's own spelling of the names: a file written decomposed is the cloud document's file.
  return as_spelt(project_dir, *folder / *file_name);
}

// The text by which two local paths below the project folder are one file on this PC.
std::string local_path_key(const fs::path& path, const fs::path& project_dir, rules::NameRules names) {
  std::string key;
  for (const auto& part : path.lexically_relative(project_dir)) key += rules::name_key(part.string(), names) + '\0';
  return key;
}

std::optional<DocumentKey> key_of(const Record& record) {
  try {
    return document_key(record);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A deletion to carry out on the PC: the stored entries it settles and the file it takes away.
struct LocalDeletion {
  std::vector<std::size_t> entries;
  fs::path file;
  bool held = false;  // held back by an earlier pass
  std::optional<FileStamp> seen;  // the file as the decision saw it
};

// The files below the folders of the known listing that the folder walk of this pass will
// remove on the PC (gone from `device_tree`, not renamed): all of them, and those below
// removals held back in an earlier pass.
struct ForeseenRemovals {
  std::size_t files = 0;
  std::size_t held = 0;
};
ForeseenRemovals files_of_foreseen_folder_removals(const Pass& pass, const Folders& device_tree,
                                                   const std::string& project_uuid, const fs::path& project_dir) {
  Folders known;
  try {
    known = known_listing_for(read_infrakit_folders(state_file(pass.settings.workdir, kInfrakitFolders)), project_uuid,
                              pass.uuidZARVOPilotDataOrdner);
  } catch (const std::exception&) {
    return {};  // no known listing: the walk removes nothing
  }
  const std::string device_path = common_prefix(pass);
  const std::vector<fs::path> removals = folders_to_remove(known, device_tree, device_path, project_dir, pass.names);
  if (removals.empty()) return {};
  const std::vector<fs::path> held_removals =
      folders_to_remove(held_back_records(known), device_tree, device_path, project_dir, pass.names);
  const std::set<fs::path> held = files_the_cloud_held(pass.settings.workdir, pass.project, project_dir, pass.names);
  ForeseenRemovals n;
  for (const auto& folder : removals) n.files += held_files_below(folder, held);
  for (const auto& folder : held_removals) n.held += held_files_below(folder, held);
  n.held = std::min(n.held, n.files);
  return n;
}

// One pass; a failed listing deletes nothing and leaves the memory as it was.
// The documents of `folders` in this pass, in folder order; the failure of the first folder
// whose listing failed (or was never taken).
std::vector<DocumentEntry> current_listing(const Folders& folders, const PassListings& listings,
                                           const std::string& project) {
  std::vector<DocumentEntry> current;
  for (const auto& f : folders) {
    const DocumentsListing* l = listings.of(text_field(f, "uuid"));
    if (!l) throw std::runtime_error("the folder " + printable(text_field(f, "name")) + " was not listed in this pass");
    if (const auto why = l->failure()) throw std::runtime_error(*why);
    for (const auto& d : l->documents) current.push_back({d, project});
  }
  return current;
}

std::vector<DocumentEntry> propagate(Pass& pass, const Folders& folders, const PassListings& listings,
                                     const std::string& project) {
  const fs::path file = state_file(pass.settings.workdir, kInfrakitFiles);
  std::vector<DocumentEntry> current;
  try {
    current = current_listing(folders, listings, project);
  } catch (const std::exception& e) {
    log_window(Level::Warning, std::string(kDeleteWarning) + e.what());
    log_window(Level::Info, "no cloud deletion is carried out in this pass: a listing failed; the memory of "
                            "earlier listings is kept");
    return {};
  }

  std::vector<DocumentEntry> stored;
  std::vector<bool> held;  // per stored entry: its deletion is held back
  try {
    stored = read_infrakit_files(file, held);
  } catch (const StateFileError& e) {
    // No memory yet (or a damaged one): this listing starts it; nothing can count as deleted.
    log_window(Level::Warning, std::string(kDeleteWarning) + e.what());
    write_infrakit_files(file, current);
    return current;
  }
  merge_document_entries(stored, current);
  held.resize(stored.size(), false);

  DeletionEvidence evidence;
  evidence.project = project;
  evidence.device_path = nfc_name(common_prefix(pass));
  for (const auto& f : folders) {
    try {
      evidence.listed_folders.insert(listed_folder_path(f));
    } catch (const std::exception&) {
      // A folder record without its path or name: its documents still name their folder.
    }
  }
  for (const auto& e : current) {
    if (auto key = key_of(e.record)) {
      evidence.listed_folders.insert(key->folder_path);
      evidence.listed_documents.insert(std::move(*key));
    }
  }
  // A stored record without a folder path or name cannot be told apart: it is kept as it is
  // and never acted upon.
  std::vector<StoredDocument> typed;
  typed.reserve(stored.size());
  for (const auto& e : stored) {
    auto key = key_of(e.record);
    typed.push_back(key ? StoredDocument{std::move(*key), e.project} : StoredDocument{{}, std::string()});
  }
  const std::vector<StoredFate> fates = judge_stored_documents(typed, evidence);

  const fs::path project_dir = site_root(pass.settings.data_root) / project;
  const SyncRecords records = SyncRecords::load(state_file(pass.settings.workdir, kSyncRecord));
  std::vector<bool> drop(stored.size(), false);
  std::vector<LocalDeletion> deletions;
  std::map<fs::path, std::size_t> deletion_of;  // one local deletion per file, whatever the versions
  std::set<DocumentKey> synced;
  // The local files of the documents listed now: a document gone from the cloud whose name
  // is one of theirs on this PC (it differed only in letter case) takes nothing away.
  std::set<std::string> listed_locally;
  for (const auto& e : current) {
    const auto folder = local_folder_of_document(e.record, project_dir, pass.names);
    const auto name = local_file_name(e.record);
    if (folder && name) listed_locally.insert(local_path_key(*folder / *name, project_dir, pass.names));
  }
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].project == project && inside_device_folder(typed[i].key.folder_path, evidence.device_path))
      synced.insert(typed[i].key);
    const Record& r = stored[i].record;
    if (fates[i] == StoredFate::FolderGone) {
      // Forgotten once the folder is gone on the PC as well; until then the folder walk may
      // still need to know which of its files the cloud held.
      const auto folder = local_folder_of_document(r, project_dir, pass.names);
      std::error_code ec;
      if (!folder || !lfs::exists(lfs::symlink_status(*folder, ec))) drop[i] = true;
      continue;
    }
    if (fates[i] == StoredFate::Keep && inside_device_folder(typed[i].key.folder_path, evidence.device_path) &&
        stored[i].project == project)
      held[i] = false;  // listed again: nothing of it waits any more
    if (fates[i] != StoredFate::Deleted) continue;
    log_window(Level::Info, "Deleted from Infrakit: " + text_field(r, "folderPath") + "/" + text_field(r, "name"));
    const auto local = local_copy_of(pass, r, project_dir);
    std::error_code ec;
    if (!local || !lfs::exists(lfs::symlink_status(*local, ec)) ||
        listed_locally.count(local_path_key(*local, project_dir, pass.names))) {
      drop[i] = true;
      continue;
    }
    if (!inside_data_root_without_links(pass.settings.data_root, *local)) {
      pass.warnings.warn("deletion link " + local->string(),
                         "Delete files: " + printable(local->string()) +
                             " lies behind a symbolic link or outside the data root: not deleted");
      drop[i] = true;
      continue;
    }
    if (!lfs::is_regular_file(lfs::symlink_status(*local, ec))) {
      drop[i] = true;
      continue;
    }
    if (text_field(r, "name") == kPointsAndLines) {
      try {
        archive_points_and_lines(*local, text_field(r, "name"));
        drop[i] = true;
      } catch (const std::exception& e) {
        log_window(Level::Warning, std::string(kDeleteWarning) + e.what());
      }
      continue;
    }
    std::optional<FileStamp> seen;
    try {
      seen = file_stamp(*local);
    } catch (const std::exception&) {
    }
    if (edited_since_sync(records, project, project_dir, *local)) {
      // Changed on the PC since the last sync: the user's edit stays, and with its memory
      // gone it goes up again as a new file.
      log_window(Level::Info, "Delete files: " + printable(local->string()) +
                                  " changed on the PC since the last sync: kept, it goes up again as a new file");
      drop[i] = true;
      continue;
    }
    auto [it, fresh] = deletion_of.emplace(*local, deletions.size());
    if (fresh) deletions.push_back({{}, *local, false, seen});
    deletions[it->second].entries.push_back(i);
    if (held[i]) deletions[it->second].held = true;
  }

  std::size_t held_before = 0;
  for (const auto& d : deletions) held_before += d.held ? 1 : 0;
  const ForeseenRemovals foreseen =
      files_of_foreseen_folder_removals(pass, folders, pass.active_project_uuid, project_dir);
  const DeletionDecision decision =
      decide_deletions(pass, deletions.size() - held_before + foreseen.files - foreseen.held, synced.size(), project,
                       held_before + foreseen.held);
  if (decision.allowed) held.assign(held.size(), false);
  {
    std::vector<std::string> held_files;
    if (!decision.allowed)
      for (const auto& d : deletions)
        if (d.held || decision.hold) held_files.push_back(d.file.string());
    pass.memory.deletions.set_files(std::move(held_files));
  }
  {
    BackupArea area = backup_area(pass.settings);
    for (const auto& d : deletions) {
      // A deletion held back once waits for the allowance, whatever this pass's counts say.
      if (!decision.allowed && (d.held || decision.hold)) {
        for (const std::size_t i : d.entries) held[i] = true;
        continue;
      }
      // Only the version the decision saw is taken away: one saved since stays for the next pass.
      const auto take = [&] {
        if (!d.seen) return BackupArea::Checked{area.keep(d.file, project, project_dir, BackupArea::How::Move), false};
        return area.keep_checked(d.file, project, project_dir, *d.seen);
      };
      BackupArea::Checked taken = take();
      std::error_code ec;
      // The read-only rule: a move refused for lack of rights is tried once more after the
      // read-only state of the file and of its folder is taken away.
      if (!taken.copy && !taken.changed && lfs::exists(lfs::symlink_status(d.file, ec)) && !clear_readonly(d.file))
        taken = take();
      const auto& kept = taken.copy;
      if (taken.changed) {
        log_window(Level::Warning, printable("conflict: " + d.file.string() +
                                             " was changed on the PC after the deletion in Infrakit was seen: it is "
                                             "not deleted, the next pass decides"));
        continue;
      }
      if (!kept && lfs::exists(lfs::symlink_status(d.file, ec))) {
        // Nothing is destroyed without a copy: the file stays and is tried again next pass.
        log_window(Level::Warning, std::string(kDeleteWarning) + "cannot delete " + printable(d.file.string()) +
                                       ": it could not be moved into the backup area");
        continue;
      }
      for (const std::size_t i : d.entries) drop[i] = true;
    }
  }

  std::vector<DocumentEntry> kept;
  std::vector<bool> kept_held;
  kept.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (!drop[i]) {
      kept.push_back(std::move(stored[i]));
      kept_held.push_back(held[i]);
    }
  write_infrakit_files(file, kept, kept_held);
  return current;
}

// A hash of the record's string fields that tell documents apart; records equal as JSON
// values have equal hashes (a string equals only the same string).
std::size_t identity_hash(const nlohmann::json& record) {
  std::size_t h = 0;
  for (const char* key : {"uuid", "folderPath", "name", "timestamp"}) {
    const auto it = record.is_object() ? record.find(key) : record.end();
    const std::string* value = it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    h = h * 1000003u ^ std::hash<std::string_view>{}(value ? std::string_view(*value) : std::string_view());
  }
  return h;
}

}  // namespace

void merge_document_entries(std::vector<DocumentEntry>& stored, const std::vector<DocumentEntry>& current) {
  // Compared as unordered objects: the service may send the same fields in another order.
  // Candidates are found by hash, so a merge of N entries costs N comparisons, not N².
  std::vector<nlohmann::json> known;
  known.reserve(stored.size() + current.size());
  std::unordered_multimap<std::size_t, std::size_t> by_hash;
  by_hash.reserve(stored.size() + current.size());
  auto seen = [&](const nlohmann::json& record, std::size_t h) {
    const auto [first, last] = by_hash.equal_range(h);
    for (auto it = first; it != last; ++it)
      if (known[it->second] == record) return true;
    return false;
  };
  for (const auto& e : stored) {
    nlohmann::json record(e.record);
    by_hash.emplace(identity_hash(record), known.size());
    known.push_back(std::move(record));
  }
  for (const auto& e : current) {
    nlohmann::json record(e.record);
    const std::size_t h = identity_hash(record);
    if (seen(record, h)) continue;
    by_hash.emplace(h, known.size());
    known.push_back(std::move(record));
    stored.push_back(e);
  }
}

DocumentKey document_key(const Record& document) {
  return {nfc_name(text_field(document, "folderPath")), nfc_name(text_field(document, "name"))};
}

std::string listed_folder_path(const Record& folder) {
  return nfc_name(text_field(folder, "folderPath") + "/" + text_field(folder, "name"));
}

bool edited_since_sync(const SyncRecords& records, const std::string& project, const fs::path& project_dir,
                       const fs::path& file) {
  const fs::path rel = file.lexically_normal().lexically_relative(project_dir.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return false;
  rules::Segments path;
  for (const auto& c : rel)
    if (c != ".") path.push_back(c.string());
  const auto record = records.find(project, path);
  if (!record) return false;
  try {
    const rules::LocalFile now{modification_seconds(file), static_cast<std::int64_t>(lfs::file_size(file))};
    return rules::local_changed(*record, now);
  } catch (const std::exception&) {
    return true;  // not examined: not taken away
  }
}

bool inside_device_folder(const std::string& folder_path, const std::string& device_path) {
  if (device_path.empty() || !folder_path.starts_with(device_path)) return false;
  return folder_path.size() == device_path.size() || folder_path[device_path.size()] == '/';
}

std::vector<StoredFate> judge_stored_documents(const std::vector<StoredDocument>& stored,
                                               const DeletionEvidence& evidence) {
  std::vector<StoredFate> out;
  out.reserve(stored.size());
  for (const auto& s : stored) {
    if (s.project != evidence.project || !inside_device_folder(s.key.folder_path, evidence.device_path))
      out.push_back(StoredFate::Keep);
    else if (!evidence.listed_folders.count(s.key.folder_path))
      out.push_back(StoredFate::FolderGone);
    else if (evidence.listed_documents.count(s.key))
      out.push_back(StoredFate::Keep);
    else
      out.push_back(StoredFate::Deleted);
  }
  return out;
}

bool is_mass_deletion(std::size_t deletions, std::size_t synced, const MassDeletionLimits& limits) {
  if (deletions == 0) return false;
  if (limits.max >= 0 && deletions > static_cast<std::size_t>(limits.max)) return true;
  return deletions * 100 > static_cast<std::size_t>(std::max(limits.percent, 0)) * synced;
}

DeletionDecision decide_deletions(Pass& pass, std::size_t deletions, std::size_t synced, const std::string& project,
                                  std::size_t already_held) {
  DeletionDecision out{false, deletions};
  const MassDeletionLimits limits{pass.settings.mass_delete_percent, pass.settings.mass_delete_max};
  DeletionAllowance& allowance = pass.memory.deletions;
  if (allowance.allowed.exchange(false)) {
    out.allowed = true;
    if (deletions + already_held > 0)
      log_window(Level::Info, "applying " + std::to_string(deletions + already_held) +
                                  " allowed deletions in project " + printable(project));
    allowance.held_back = 0;
  } else {
    std::size_t held_now = already_held;
    if (already_held > 0)
      log_window(Level::Warning, "mass deletion held back: " + std::to_string(already_held) +
                                     " deletions of project " + printable(project) +
                                     " held back in an earlier pass stay until they are allowed");
    if (is_mass_deletion(deletions, synced, limits)) {
      out.hold = true;
      held_now += deletions;
      log_window(Level::Warning, "mass deletion held back: this pass would delete " + std::to_string(deletions) +
                                     " of the " + std::to_string(synced) + " synced files of project " +
                                     printable(project) + " (limits: more than " + std::to_string(limits.percent) +
                                     " % or more than " + std::to_string(limits.max) +
                                     " files); they stay until they are allowed");
    }
    const int n = static_cast<int>(std::min<std::size_t>(held_now, std::numeric_limits<int>::max()));
    if (allowance.held_back.exchange(n) != n && n > 0)
      showNotification(std::to_string(held_now) + " deletions held back in project " + project +
                       ": allow them from the tray menu if they are intended");
  }
  pass.deletion_decision = out;
  return out;
}

std::vector<DocumentEntry> delFileInfrakitToLocal(Pass& pass, const Folders& folders_toughpad,
                                                  const std::string& project) {
  PassListings listings;
  listings.list(pass.net, pass.baseUrl(), pass.hed(), folders_toughpad, &pass.warnings);
  return delFileInfrakitToLocal(pass, folders_toughpad, project, listings);
}

std::vector<DocumentEntry> delFileInfrakitToLocal(Pass& pass, const Folders& folders_toughpad,
                                                  const std::string& project, const PassListings& listings) {
  try {
    return propagate(pass, folders_toughpad, listings, project);
  } catch (const std::exception& e) {
    // The memory file is replaced whole or not at all: what it held stays for the next pass.
    log_window(Level::Warning, std::string(kDeleteWarning) + e.what());
  }
  return {};
}

}  // namespace zarvo
