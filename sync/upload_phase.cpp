#include "sync/upload_phase.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "client/http.h"
#include "client/download.h"
#include "client/upload.h"
#include "fielddata/sbuild.h"
#include "platform/fs.h"
#include "platform/long_fs.h"
#include "rules/paths.h"
#include "rules/time_rule.h"
#include "sync/active_project.h"
#include "sync/pal_archive.h"
#include "sync/pilot_data.h"
#include "sync/state_files.h"
#include "log/logger.h"

namespace zarvo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {


bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The file's folders below the project folder (index 5 on), without the file name.
rules::Segments folders_below_project(const PathSegments& file) {
  if (file.size() < 7) return {};
  return rules::Segments(file.begin() + 5, file.end() - 1);
}

// The file's path below the project folder, file name last.
rules::Segments path_below_project(const PathSegments& file) {
  if (file.size() < 6) return file.empty() ? rules::Segments{} : rules::Segments{file.back()};
  return rules::Segments(file.begin() + 5, file.end());
}

// The key of a document of the device folder tree: its folder below the device folder and
// the name it has on the PC. Nothing for a document outside the device folder.
std::optional<std::string> document_key(const Record& d, const std::string& device_name, rules::NameRules names) {
  const std::string* name = text_at(d, "name");
  const std::string* path = text_at(d, "folderPath");
  if (!name || !path) return std::nullopt;
  auto below = rules::document_folder_below_device(*path, device_name);
  if (!below) return std::nullopt;
  below->push_back(make_windows_safe(*name));
  return rules::local_segments_key(*below, names);
}

rules::CloudFile cloud_file_of(const Record& d) { return cloud_file(document_of(d), CloudFields::Required); }

// The documents of one folder as this pass listed it; a folder not listed yet is listed now,
// once. A listing that failed ends the phase with its failure.
const std::vector<Record>& documents_of(Pass& pass, PassListings& listings, const std::string& uuid) {
  if (!listings.of(uuid)) listings.list(pass.net, pass.baseUrl(), pass.hed(), Folders{Record{{"uuid", uuid}}}, &pass.warnings);
  const DocumentsListing* l = listings.of(uuid);
  l->rethrow();
  return l->documents;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Phase {
  Pass& pass;
  PassListings& listings;
  WorkerPool& tasks;
  const ordered_json& equipment;
  const std::unordered_map<std::string, const Record*>& tree_documents;  // by document_key()
  const Project& project;
  const RecordsByName& folders;
  SyncRecords& records;
  std::string apiKey;
  std::string device_name;
};

// Starts the upload of `file`; once it succeeded, the record holds the PC's side as uploaded
// and the cloud version it replaced, until a listing shows the new document.
//
// A file whose stability check ended with it still changing (in the background, since the
// last pass) goes up as a snapshot: the copy's size and time are the PC's side recorded, so
// the next pass finds the file changed again and the rules go on. A file still being checked
// is tried again at the next pass; its check never holds up the phase.
void start_upload(Phase& p, const fs::path& local, const std::string& folder_uuid, const PathSegments& file,
                  bool image, const rules::LocalFile& state, const std::optional<rules::CloudFile>& replaced) {
  const std::string apiKey = p.apiKey;
  SyncRecords& records = p.records;
  const std::string project = p.pass.project;
  StabilityWatch& watch = p.pass.memory.stability;
  const UploadTarget to{p.pass.net, p.pass.baseUrl(), p.pass.clock(), &watch, p.pass.settings.stability_max_wait};
  const fs::path workdir = p.pass.settings.workdir;
  p.tasks.submit([to, local, folder_uuid, apiKey, file, image, state, replaced, &records, project, &watch, workdir] {
    const std::int64_t started = now_seconds();
    std::optional<Snapshot> snapshot;
    if (watch.take_failed(local)) {
      snapshot = take_snapshot(local, workdir, to.clock);
      if (!snapshot) return;
    }
    // A new version of a synced file is recorded as going up before its bytes go: when the
    // process ends after the storage took them and before the answer is in, the next pass
    // takes the listed new version for this upload (not for a change in the cloud against a
    // changed PC copy); one that never arrived goes up again.
    if (replaced) {
      const rules::LocalFile sending =
          snapshot ? rules::LocalFile{snapshot->state().seconds(), static_cast<std::int64_t>(snapshot->state().size)}
                   : state;
      records.put(rules::uploaded_record(project, path_below_project(file), sending, replaced, started),
                  /*finished=*/true);
    }
    UploadTarget from = to;
    from.own_copy = snapshot.has_value();
    if (replaced) from.cloud_name = replaced->name;
    const fs::path source = snapshot ? snapshot->path() : local;
    const int status = image ? async_PUT_IMG_toInfrakit(from, source, folder_uuid, apiKey, file)
                             : async_PUT_toInfrakit(from, source, folder_uuid, apiKey, file);
    if (status < 200 || status >= 300) return;
    // A snapshot went up as it was copied. A file of the same time and size before and after
    // the upload went up as examined; otherwise what went up is not known.
    rules::LocalFile uploaded{-1, -1};
    if (snapshot) {
      uploaded = {snapshot->state().seconds(), static_cast<std::int64_t>(snapshot->state().size)};
    } else {
      try {
        const rules::LocalFile after{modification_seconds(local), static_cast<std::int64_t>(getSize(local))};
        if (after.mtime == state.mtime && after.size == state.size) uploaded = state;
      } catch (const std::exception&) {
      }
    }
    records.put(rules::uploaded_record(project, path_below_project(file), uploaded, replaced, started),
                /*finished=*/true);
  });
}

void points_and_lines(Phase& p, const fs::path& local, const std::string& parent, const std::string& folder_uuid) {
  if (p.equipment.empty()) {
    log_window(Level::Warning, "Keine Maschinen im Infrakitprojekt vorhanden...");
    return;
  }
  // What the machine recorded in a copy that a download or a deletion set aside goes out as
  // well: the file in place may be another copy by now.
  for (const auto& copy : archived_copies(local))
    sbuildArchivedPoints(p.pass.settings, p.pass.net, copy.string(), local.string(), p.apiKey, p.project.uuid,
                         folder_uuid, p.equipment, parent);
  sbuildPoints(p.pass.settings, p.pass.net, local.string(), p.apiKey, p.project.uuid, folder_uuid, p.equipment, parent);
}

void log_rule_lines(const std::vector<rules::LogLine>& lines, const std::string& path) {
  for (const auto& l : lines) {
    std::string t = l.text;
    if (const auto at = t.find("{P}"); at != std::string::npos) t.replace(at, 3, path);
    const Level level = l.level == rules::LogLine::Level::Warning ? Level::Warning
                        : l.level == rules::LogLine::Level::Info  ? Level::Info
                                                                  : Level::Debug;
    log_window_like(level, l.text, printable(t));
  }
}

void examine(Phase& p, const PathSegments& file) {
  if (file.empty()) return;
  const std::string& name = file.back();
  if (ends_with(name, ".lay")) return;
  const fs::path local = join_segments(file);
  const rules::Segments folders = folders_below_project(file);
  const rules::NameRules names = p.pass.names;
  // A name Windows cannot take never goes up under the name it would get there.
  for (const auto& segment : path_below_project(file))
    if (const auto why = rules::unfit_name(segment, names)) {
      p.pass.warnings.warn(unusable_name_key(segment),
                           printable("local " + std::string(segment == name ? "file " : "folder ") + local.string() +
                                     " is not uploaded: \"" + segment + "\" cannot be a name on Windows, " + *why));
      return;
    }

  const auto target = upload_target(file, p.folders, p.pass.session.sn, p.device_name, p.pass.project,
                                    p.pass.toughpadOrdnerUUID);
  // The logpoints of a PointsAndLines.xml go to the cloud folder at the file's own path.
  if (name == kPointsAndLines && target && !folders.empty())
    points_and_lines(p, local, file[file.size() - 2], *target);
  if (!target) return;
  const std::vector<Record>& documents = documents_of(p.pass, p.listings, *target);

  // The document at the file's exact path: of those whose local name is the file's, the one
  // the download keeps (the lowest uuid).
  const std::string wanted = rules::name_key(name, names);
  std::vector<const Record*> at_path;
  for (const auto& d : documents) {
    const std::string* cloud_name = text_at(d, "name");
    const std::string* path = text_at(d, "folderPath");
    if (!cloud_name || !path || rules::local_name_key(*cloud_name, names, true) != wanted) continue;
    if (!is_complete_document(d)) continue;  // no bytes yet, or an empty copy still in the making
    const auto below = rules::document_folder_below_device(*path, p.device_name);
    if (!below || !rules::same_local_segments(*below, folders, names)) continue;
    at_path.push_back(&d);
  }
  std::optional<rules::CloudFile> cloud;
  if (!at_path.empty()) {
    std::vector<std::string> uuids;
    for (const Record* d : at_path) uuids.push_back(text_or_empty(*d, "uuid"));
    cloud = cloud_file_of(*at_path[rules::kept_among(uuids)]);
  }
  if (!cloud) {
    rules::Segments at = folders;
    at.push_back(name);
    if (const auto it = p.tree_documents.find(rules::local_segments_key(at, names)); it != p.tree_documents.end())
      cloud = cloud_file_of(*it->second);
  }

  std::error_code ec;
  const auto st = lfs::symlink_status(local, ec);
  if (!lfs::exists(st)) {
    if (cloud) throw fs::filesystem_error("the file vanished since the scan", local, std::make_error_code(std::errc::no_such_file_or_directory));
    return;
  }
  const rules::LocalFile state{modification_seconds(local), static_cast<std::int64_t>(getSize(local))};
  const rules::Segments path = path_below_project(file);
  const auto record = p.records.find(p.pass.project, path);
  const rules::UploadDecision decision = rules::decide_upload(record, cloud, state, p.pass.synced_before);
  log_rule_lines(decision.lines, local.string());

  if (decision.record == rules::RecordUpdate::Synced && cloud) {
    p.records.put(rules::synced_record(p.pass.project, path, *cloud, state));
  } else if (decision.record == rules::RecordUpdate::AdoptUpload && cloud && record) {
    rules::SyncRecord adopted = *record;
    adopted.uuid = cloud->uuid;
    adopted.timestamp = cloud->timestamp;
    adopted.filesize = cloud->size;
    adopted.upload_pending = false;
    adopted.uploaded_at = 0;
    p.records.put(std::move(adopted));
  }

  if (decision.action == rules::UploadAction::UploadChanged || decision.action == rules::UploadAction::UploadNew) {
    std::string folder_path = "/" + std::string(rules::kPilotDataName) + "/" + p.device_name;
    for (const auto& f : folders) folder_path += "/" + rules::cloud_name(f);
    p.listings.started_upload(*target, folder_path, cloud ? cloud->name : rules::cloud_name(name));
  }
  switch (decision.action) {
    case rules::UploadAction::UploadChanged:
      // A changed file always goes through the document upload, images included.
      start_upload(p, local, *target, file, false, state, cloud);
      break;
    case rules::UploadAction::UploadNew: {
      const std::string lower = lower_ascii(local.string());
      start_upload(p, local, *target, file, ends_with(lower, ".jpg") || ends_with(lower, ".png"), state, cloud);
      break;
    }
    case rules::UploadAction::None:
    case rules::UploadAction::DeletedInCloud:
      break;
  }
}

// Drops the records of this project whose file is gone on both sides.
void drop_gone(SyncRecords& records, const std::unordered_map<std::string, const Record*>& tree_documents,
               const std::string& project, const fs::path& project_dir, rules::NameRules names) {
  for (const auto& r : records.all()) {
    if (r.project != project) continue;
    rules::Segments at = r.path;
    if (!at.empty()) at.back() = make_windows_safe(at.back());
    if (tree_documents.count(rules::local_segments_key(at, names))) continue;
    fs::path local = project_dir;
    for (const auto& s : r.path) local /= s;
    std::error_code ec;
    if (lfs::exists(lfs::symlink_status(local, ec)) || ec) continue;
    records.erase(r.project, r.path);
  }
}

}  // namespace

TimePair getDateLocalServer(const fs::path& local_path, const Record& document) {
  return {modification_seconds(local_path), rules::cloud_instant(text_field(document, "timestamp"))};
}

RecordsByName::RecordsByName(const Folders& records, rules::NameRules names) : names_(names) {
  for (const auto& r : records)
    if (const std::string* name = text_at(r, "name")) add(*name, r);
}

void RecordsByName::add(const std::string& name, const Record& record) {
  by_name_[rules::local_name_key(name, names_, false)].push_back(&record);
}

const std::vector<const Record*>& RecordsByName::named(const std::string& name) const {
  static const std::vector<const Record*> none;
  const auto it = by_name_.find(rules::local_name_key(name, names_, false));
  return it == by_name_.end() ? none : it->second;
}

std::optional<std::string> upload_target(const PathSegments& file, const RecordsByName& folders,
                                         const std::string& sn, const std::string& device_name,
                                         const std::string& project, const std::string& device_uuid) {
  (void)sn;
  (void)project;
  const rules::Segments below = folders_below_project(file);
  if (below.empty()) {
    // A file directly in the project folder goes to the device folder in use.
    if (!device_uuid.empty()) return device_uuid;
    for (const Record* r : folders.named(device_name)) {
      const std::string* path = text_at(*r, "folderPath");
      const std::string* uuid = text_at(*r, "uuid");
      if (uuid && path && *path == std::string("/") + rules::kPilotDataName) return *uuid;
    }
    return std::nullopt;
  }
  std::vector<std::string> uuids;
  for (const Record* r : folders.named(below.back())) {
    const std::string* path = text_at(*r, "folderPath");
    const std::string* name = text_at(*r, "name");
    const std::string* uuid = text_at(*r, "uuid");
    if (!path || !name || !uuid) continue;
    const auto at = rules::folder_below_device(*path, *name, device_name);
    if (at && rules::same_local_segments(*at, below, folders.names())) uuids.push_back(*uuid);
  }
  if (uuids.empty()) return std::nullopt;
  return uuids[rules::kept_among(uuids)];
}

std::optional<std::string> upload_target(const PathSegments& file, const Folders& folders, const std::string& sn,
                                         const std::string& device_name, const std::string& project,
                                         const std::string& device_uuid) {
  return upload_target(file, RecordsByName(folders), sn, device_name, project, device_uuid);
}

WorkerPool::Options upload_pool_options(int concurrency) {
  return {static_cast<std::size_t>(std::max(1, concurrency)), 0, WorkerPool::OnFailure::Continue, "upload"};
}

// ---------------------------------------------------------------------------------------
// The phase

namespace {

// A record that cannot be saved is decided again at the next pass; the phase goes on.
void save_records(SyncRecords& records) {
  try {
    records.save();
  } catch (const std::exception& e) {
    log_window(Level::Warning, std::string("sync_record could not be written: ") + e.what());
  }
}

}  // namespace

void uploadToInfrakit(Pass& pass, const std::vector<PathSegments>& allLocalFiles, const Project& project,
                      const Folders& folders) {
  PassListings listings;
  uploadToInfrakit(pass, allLocalFiles, project, folders, listings);
}

void uploadToInfrakit(Pass& pass, const std::vector<PathSegments>& allLocalFiles, const Project& project,
                      const Folders& listing, PassListings& listings) {
  log_window(Level::Info, "upload files to infrakit...");
  const std::string& sn = pass.session.sn;
  // The tree of the pass's pilot-data folder alone: a twin's folders have the same paths.
  const PilotData pilot = choose_pilot_data(pass, listing, project.uuid, project.name);
  const Folders scoped = pilot.count > 1 ? in_pilot_data_tree(listing, pilot, pass.settings.nameOrdnerZARVOPilotData) : Folders{};
  const Folders& folders = pilot.count > 1 ? scoped : listing;

  const ordered_json equipment =
      getEquipmentByProject(pass.net, project.uuid, pass.baseUrl() + "/v1/equipment/by-project/", pass.hed());
  if (!equipment.is_array())
    throw http::BodyError("the equipment list of " + project.name + " is not a list: " + equipment.dump().substr(0, 200));

  Folders tree;
  for (const auto& r : folders) {
    const std::string* path = text_at(r, "folderPath");
    const std::string* name = text_at(r, "name");
    if ((path && path->find(sn) != std::string::npos) || (name && name->find(sn) != std::string::npos))
      tree.push_back(r);
  }
  // The folders the pass has not listed yet (those below nested device paths, say) are listed
  // now, once; every listing of the tree must have succeeded.
  listings.list(pass.net, pass.baseUrl(), pass.hed(), tree, &pass.warnings);
  std::vector<DocumentEntry> tree_documents;
  for (const auto& r : tree) {
    const DocumentsListing* l = listings.of(text_field(r, "uuid"));
    l->rethrow();
    for (const auto& d : l->documents) tree_documents.push_back({d, pass.project});
  }

  const std::string device_name = pass.session.username + "_" + sn;
  std::unordered_map<std::string, const Record*> documents_at;
  for (const auto& entry : tree_documents) {
    if (!is_complete_document(entry.record)) continue;  // an upload whose bytes never arrived
    const auto key = document_key(entry.record, device_name, pass.names);
    if (!key) continue;
    // Of several documents at one local path, the one the download keeps.
    const auto [it, fresh] = documents_at.emplace(*key, &entry.record);
    if (!fresh && rules::kept_among({text_or_empty(*it->second, "uuid"), text_or_empty(entry.record, "uuid")}) == 1)
      it->second = &entry.record;
  }
  const RecordsByName folders_by_name(folders, pass.names);
  SyncRecords records = SyncRecords::load(state_file(pass.settings.workdir, kSyncRecord));

  pass.memory.stability.new_pass();
  WorkerPool tasks(upload_pool_options(pass.settings.upload_concurrency));
  Phase p{pass, listings, tasks, equipment, documents_at, project, folders_by_name, records,
          pass.session.apiKey.value_or(""), device_name};
  // A failure here drops the uploads not yet started and waits for the running ones; what
  // was recorded up to then is saved before the failure goes on.
  try {
    for (const auto& file : allLocalFiles) examine(p, file);
  } catch (...) {
    tasks.stop();
    tasks.wait();
    save_records(records);
    throw;
  }

  for (const auto& failure : tasks.wait()) log_window(Level::Error, "Upload error: " + failure_text(failure));
  drop_gone(records, documents_at, pass.project, project_folder(pass.settings.data_root, pass.project), pass.names);
  save_records(records);
}

}  // namespace zarvo
