#include "sync/upload_phase.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "client/http.h"
#include "client/upload.h"
#include "fielddata/sbuild.h"
#include "platform/fs.h"
#include "platform/thread.h"
#include "shell/shared.h"
#include "sync/active_project.h"
#include "ui/logger.h"

namespace zarvo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const std::string* text(const Record& r, const char* key) {
  if (!r.is_object()) return nullptr;
  const auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool holds(const std::string* s, const std::string& part) { return s && s->find(part) != std::string::npos; }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// True when cloud document `d` is the local file `name`: the same name, or the name under
// which the download stores it (":" or "?" and the like replaced by "_"). Without the second
// test a document with such a name would come down in one pass and go up again, renamed, in
// the next.
bool is_local_file(const Record& d, const std::string& name) {
  const std::string* cloud = text(d, "name");
  if (!cloud) return false;
  if (*cloud == name) return true;
  const auto stored = local_file_name(d);
  return stored && *stored == name;
}

// The file's folders below the project folder (index 5 on) up to, not including, the
// segment at `end`, joined with "/".
std::string join_below_project(const PathSegments& file, std::size_t end) {
  std::string out;
  for (std::size_t i = 5; i < end; ++i) {
    if (i > 5) out += "/";
    out += file[i];
  }
  return out;
}

const std::string& parent_of(const PathSegments& file) {
  static const std::string none;
  return file.size() >= 2 ? file[file.size() - 2] : none;
}

std::int64_t whole_size(const Record& document) {
  const auto it = document.find("filesize");
  if (it == document.end() || !it->is_number_integer())
    throw http::BodyError("field \"filesize\" of document \"" + (text(document, "name") ? *text(document, "name") : "") +
                          "\" is missing or not a whole number");
  return it->get<std::int64_t>();
}

// The documents of one folder, through the phase's pool.
ordered_json list_documents(http::Pool& pool, const std::string& folder_uuid) {
  ordered_json listing = pool.perform(http::get(shared.baseUrl + "/v1/folder/" + folder_uuid + "/documents")).json();
  const ordered_json& documents = field(listing, "documents");
  if (!documents.is_array()) throw http::BodyError("field \"documents\" is not a list");
  return documents;
}

struct Phase {
  http::Pool& pool;
  UploadTasks& tasks;
  const ordered_json& equipment;
  const RecordsByName& tree_documents;  // by cloud name and by the name stored locally
  const Project& project;
  const RecordsByName& folders;
  std::string apiKey;
  std::string device_name;
};

void start_upload(Phase& p, const fs::path& local, const std::string& folder_uuid, const PathSegments& file,
                  bool image) {
  const std::string apiKey = p.apiKey;
  p.tasks.spawn([local, folder_uuid, apiKey, file, image] {
    if (image)
      async_PUT_IMG_toInfrakit(local, folder_uuid, apiKey, file);
    else
      async_PUT_toInfrakit(local, folder_uuid, apiKey, file);
  });
}

void points_and_lines(Phase& p, const fs::path& local, const std::string& parent) {
  const std::string& sn = shared.sn;
  for (const Record* folder : p.folders.named(parent)) {
    const Record& r = *folder;
    if (!holds(text(r, "folderPath"), sn)) continue;
    if (p.equipment.empty()) {
      log_window(Level::Warning, "Keine Maschinen im Infrakitprojekt vorhanden...");
      return;
    }
    const std::string* uuid = text(r, "uuid");
    sbuildPoints(local.string(), p.apiKey, p.project.uuid, uuid ? *uuid : "", p.equipment, parent);
    return;
  }
}

void examine(Phase& p, const PathSegments& file) {
  if (file.empty()) return;
  const std::string& name = file.back();
  if (ends_with(name, ".lay")) return;
  const fs::path local = join_segments(file);
  const std::string& parent = parent_of(file);

  if (name == kPointsAndLines) points_and_lines(p, local, parent);

  const auto target = upload_target(file, p.folders, shared.sn, p.device_name, shared.project,
                                    synch::toughpadOrdnerUUID);
  if (!target) return;
  const ordered_json documents = list_documents(p.pool, *target);

  for (const auto& d : documents) {
    if (!is_local_file(d, name) || !holds(text(d, "folderPath"), shared.sn)) continue;
    const TimePair times = getDateLocalServer(local, d);
    if (times.local > times.server && static_cast<std::int64_t>(getSize(local)) != whole_size(d)) {
      log_window(Level::Warning, "size and date different, upload to infrakit: " + local.string());
      // A changed file always goes through the document upload, images included.
      start_upload(p, local, *target, file, false);
    }
    return;
  }

  const std::string cloud_path = cloud_path_text(file, shared.sn);
  for (const Record* d : p.tree_documents.named(name)) {
    if (is_local_file(*d, name) && holds(text(*d, "folderPath"), cloud_path)) return;
  }
  log_window(Level::Info, "upload to infrakit...");
  const std::string lower = lower_ascii(local.string());
  start_upload(p, local, *target, file, ends_with(lower, ".jpg") || ends_with(lower, ".png"));
}

}  // namespace

TimePair getDateLocalServer(const fs::path& local_path, const Record& document) {
  const std::int64_t mtime = modification_seconds(local_path);
  return {to_local_time(mtime), server_time(text_field(document, "timestamp"), kUploadServerOffset)};
}

RecordsByName::RecordsByName(const Folders& records) {
  for (const auto& r : records)
    if (const std::string* name = text(r, "name")) add(*name, r);
}

void RecordsByName::add(const std::string& name, const Record& record) { by_name_[name].push_back(&record); }

const std::vector<const Record*>& RecordsByName::named(const std::string& name) const {
  static const std::vector<const Record*> none;
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? none : it->second;
}

std::optional<std::string> upload_target(const PathSegments& file, const RecordsByName& folders,
                                         const std::string& sn, const std::string& device_name,
                                         const std::string& project, const std::string& device_uuid) {
  const std::string& parent = parent_of(file);
  const std::string target_name = parent == project ? device_name : parent;
  const std::string parent_path = file.size() >= 2 ? join_below_project(file, file.size() - 2) : "";
  for (const Record* r : folders.named(target_name)) {
    const std::string* path = text(*r, "folderPath");
    const std::string* uuid = text(*r, "uuid");
    if (uuid && holds(path, sn) && holds(path, parent_path)) return *uuid;
  }
  if (target_name.find(sn) != std::string::npos && !device_uuid.empty()) return device_uuid;
  return std::nullopt;
}

std::optional<std::string> upload_target(const PathSegments& file, const Folders& folders, const std::string& sn,
                                         const std::string& device_name, const std::string& project,
                                         const std::string& device_uuid) {
  return upload_target(file, RecordsByName(folders), sn, device_name, project, device_uuid);
}

std::string cloud_path_text(const PathSegments& file, const std::string& sn) {
  return sn + "/" + (file.empty() ? "" : join_below_project(file, file.size() - 1));
}

// ---------------------------------------------------------------------------------------
// UploadTasks

UploadTasks::UploadTasks(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

UploadTasks::~UploadTasks() {
  cancel();
  join();
}

void UploadTasks::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  ++started_;
  // A new thread only when the idle workers cannot take every queued task.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

void UploadTasks::cancel() {
  std::lock_guard lock(mutex_);
  queue_.clear();
}

std::vector<std::string> UploadTasks::join() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  std::lock_guard lock(mutex_);
  threads_.clear();
  closing_ = false;
  idle_ = 0;
  return std::exchange(failures_, {});
}

std::size_t UploadTasks::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void UploadTasks::work() {
  set_thread_name("upload");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return !queue_.empty() || closing_; });
    --idle_;
    if (queue_.empty()) return;  // closing, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::string failure;
    bool failed = false;
    try {
      task();
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = "unknown failure";
    }
    lock.lock();
    if (failed) failures_.push_back(std::move(failure));
  }
}

// ---------------------------------------------------------------------------------------
// The phase

void uploadToInfrakit(const http::Headers& hed, const std::vector<PathSegments>& allLocalFiles,
                      const Project& project, const Folders& folders) {
  log_window(Level::Info, "upload files to infrakit...");
  // The listings go one after another from this thread: one connection serves them all.
  http::Pool pool(http::Options::service_pool(hed, 1, {kUploadListingConnectTimeout, kUploadListingTotalTimeout, 0}));

  const ordered_json equipment = getEquipmentByProject(project.uuid, shared.baseUrl + "/v1/equipment/by-project/", hed);
  if (!equipment.is_array())
    throw http::BodyError("the equipment list of " + project.name + " is not a list: " + equipment.dump().substr(0, 200));

  Folders tree;
  for (const auto& r : folders)
    if (holds(text(r, "folderPath"), shared.sn) || holds(text(r, "name"), shared.sn)) tree.push_back(r);
  const std::vector<DocumentEntry> tree_documents = download_infrakit_documents(shared.baseUrl, hed, tree, shared.project);

  RecordsByName documents_by_name;
  for (const auto& entry : tree_documents) {
    const std::string* cloud = text(entry.record, "name");
    if (!cloud) continue;
    documents_by_name.add(*cloud, entry.record);
    const auto stored = local_file_name(entry.record);
    if (stored && *stored != *cloud) documents_by_name.add(*stored, entry.record);
  }
  const RecordsByName folders_by_name(folders);

  UploadTasks tasks(static_cast<std::size_t>(std::max(1, shared.upload_concurrency)));
  Phase p{pool, tasks, equipment, documents_by_name, project, folders_by_name, shared.apiKey.value_or(""),
          shared.username + "_" + shared.sn};
  // A failure here leaves through the destructor of `tasks`, which drops the uploads not yet
  // started and waits for the running ones.
  for (const auto& file : allLocalFiles) examine(p, file);

  for (const auto& failure : tasks.join()) log_window(Level::Error, "Upload error: " + failure);
}

}  // namespace zarvo
