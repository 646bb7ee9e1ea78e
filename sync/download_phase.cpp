#include "sync/download_phase.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

#include "client/download.h"
#include "client/upload.h"
#include "platform/temp_name.h"
#include "platform/long_fs.h"
#include "rules/paths.h"
#include "rules/time_rule.h"
#include "sync/backup.h"
#include "sync/pal_archive.h"
#include "sync/state_files.h"
#include "log/logger.h"
#include "platform/fs.h"
#include "platform/temp_name.h"

namespace zarvo {

namespace fs = std::filesystem;
using namespace std::chrono;

WorkerPool::Options download_pool_options() {
  return {kDownloadConnections, kDownloadQueuedTasks, WorkerPool::OnFailure::Stop, "download"};
}

namespace {

const char* const kPilotDataPath = "/00 ZARVO-PILOT-DATA";

// Appends `parts` to `base` as local folder names; false when one of them is not a safe
// local name.
bool append_parts(fs::path& base, const std::vector<std::string>& parts, std::size_t from, rules::NameRules names) {
  for (std::size_t i = from; i < parts.size(); ++i) {
    const std::string local = rules::folder_local_name(parts[i], names);
    if (!is_safe_local_name(local)) return false;
    base /= local;
  }
  return true;
}

std::string native(const fs::path& p) { return p.string(); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Local path mapping

std::vector<std::string> folder_path_parts(const std::string& folderPath) {
  return rules::split_folder_path(folderPath);
}

std::optional<fs::path> local_folder_of(const Record& folder, const Record& listed, const fs::path& project_dir,
                                        const fs::path& workdir, rules::NameRules names) {
  const std::string name = rules::folder_local_name(text_field(folder, "name"), names);
  const std::string folderPath = text_field(folder, "folderPath");
  const std::int64_t depth = whole_number(folder, "depth");
  if (!is_safe_local_name(name)) return std::nullopt;

  const bool pilot = folderPath == kPilotDataPath;
  if (pilot) return project_dir;  // the device folder itself, whatever its depth
  if (depth > 0) {
    const auto parts = folder_path_parts(folderPath);
    fs::path out = project_dir;
    if (parts.size() > 3 && !append_parts(out, parts, 3, names)) return std::nullopt;
    return out / name;
  }
  // Outside the pilot-data tree at depth 0 or below: the listed folder's name and path,
  // relative to the working folder. Empty parts (the leading "/") add nothing.
  const std::string listed_name = text_field(listed, "name");
  if (!is_safe_local_name(listed_name) || is_agent_folder_name(listed_name)) return std::nullopt;
  fs::path out = workdir / listed_name;
  for (const auto& part : folder_path_parts(text_field(listed, "folderPath"))) {
    if (part.empty()) continue;
    if (!is_safe_local_name(part)) return std::nullopt;
    out /= part;
  }
  return out;
}

bool is_agent_folder_name(const std::string& name) {
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Trailing dots and blanks name the same folder on Windows.
  while (!lower.empty() && (lower.back() == '.' || lower.back() == ' ')) lower.pop_back();
  return lower == "convert" || lower == "logs" || lower == "backup";
}

std::optional<fs::path> local_folder_of_document(const Record& document, const fs::path& project_dir,
                                                rules::NameRules names) {
  fs::path out = project_dir;
  if (!append_parts(out, folder_path_parts(text_field(document, "folderPath")), 3, names)) return std::nullopt;
  return out;
}

std::optional<std::string> local_file_name(const Record& document) {
  std::string safe = make_windows_safe(text_field(document, "name"));
  if (!is_safe_local_name(safe)) return std::nullopt;
  return safe;
}

std::vector<bool> passed_over_name_clashes(Pass& pass, const std::vector<Record>& records, bool documents,
                                           const std::string& where) {
  std::vector<bool> passed_over(records.size(), false);
  std::map<std::string, std::vector<std::size_t>> by_key;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A document without its bytes yet is no copy of anything: it takes no name away.
    if (documents && !is_complete_document(records[i])) continue;
    if (const std::string* name = text_at(records[i], "name"))
      by_key[rules::local_name_key(*name, pass.names, documents)].push_back(i);
  }
  for (const auto& [key, group] : by_key) {
    if (group.size() < 2) continue;
    std::vector<std::string> uuids;
    for (const std::size_t i : group) uuids.push_back(text_or_empty(records[i], "uuid"));
    const std::size_t kept = group[rules::kept_among(uuids)];
    const std::string kept_name = text_or_empty(records[kept], "name");
    for (std::size_t j = 0; j < group.size(); ++j) {
      const std::size_t i = group[j];
      if (i == kept) continue;
      passed_over[i] = true;
      const std::string name = text_or_empty(records[i], "name");
      const std::string what = documents ? "documents" : "folders";
      const std::string local = documents ? rules::safe_form(name) : rules::folder_local_name(name, pass.names);
      pass.warnings.warn("name clash " + where + "/" + name + " " + uuids[j],
                         printable(what + " \"" + kept_name + "\" and \"" + name + "\" in " + where +
                                   " have one local name \"" + local + "\": only \"" + kept_name + "\" is kept"));
    }
  }
  return passed_over;
}

Folders without_folder_name_clashes(Pass& pass, const Folders& folders) {
  // Grouped by parent: the folders of one parent whose names become one local folder.
  std::map<std::string, std::vector<std::size_t>> by_parent;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string* path = text_at(folders[i], "folderPath");
    if (!path) continue;
    std::string key;
    for (const auto& part : folder_path_parts(*path)) key += rules::local_name_key(part, pass.names, false) + '\0';
    by_parent[key].push_back(i);
  }
  std::vector<std::string> passed_over_paths;  // "folderPath/name" of each folder passed over
  for (const auto& [key, group] : by_parent) {
    if (group.size() < 2) continue;
    std::vector<Record> siblings;
    for (const std::size_t i : group) siblings.push_back(folders[i]);
    const std::vector<bool> over =
        passed_over_name_clashes(pass, siblings, false, text_or_empty(siblings.front(), "folderPath"));
    for (std::size_t j = 0; j < group.size(); ++j)
      if (over[j])
        passed_over_paths.push_back(text_or_empty(siblings[j], "folderPath") + "/" +
                                    text_or_empty(siblings[j], "name"));
  }
  if (passed_over_paths.empty()) return folders;
  // A folder passed over takes its whole tree with it.
  Folders out;
  for (const auto& f : folders) {
    const std::string full = text_or_empty(f, "folderPath") + "/" + text_or_empty(f, "name");
    bool inside = false;
    for (const auto& p : passed_over_paths)
      if (full == p || full.starts_with(p + "/")) inside = true;
    if (!inside) out.push_back(f);
  }
  return out;
}

PathSegments segments_in_project(const fs::path& path, const fs::path& project_dir) {
  const fs::path rel = path.lexically_relative(project_dir);
  if (rel.empty() || *rel.begin() == "..") return segments_of(path);
  PathSegments out = segments_of(project_dir);
  for (const auto& c : rel)
    if (c != ".") out.push_back(c.string());
  return out;
}

// ---------------------------------------------------------------------------------------
// Times

TimePair getDateLocalServer_async(const fs::path& local_file, const Record& document) {
  const std::int64_t mtime = modification_seconds(local_file);
  return {mtime, rules::cloud_instant(text_field(document, "timestamp"))};
}

// ---------------------------------------------------------------------------------------
// local_files

void save_local_files(const fs::path& workdir, const std::vector<PathSegments>& local_files) {
  write_local_files(state_file(workdir, kLocalFiles), local_files);
}

LocalFilesLog::LocalFilesLog(std::vector<PathSegments>& list,
                             std::function<void(const std::vector<PathSegments>&)> save)
    : list_(list), save_(std::move(save)) {}

void LocalFilesLog::append(PathSegments entry) {
  std::unique_lock lock(mutex_);
  list_.push_back(std::move(entry));
  const std::uint64_t mine = commit_.changed();
  // Group commit: whoever finds no save running writes the list as it stands, which covers
  // every entry added so far; the others wait for a save that covers theirs.
  commit_.save(
      lock, [this] { return list_; }, [this](const std::vector<PathSegments>& snapshot) { save_(snapshot); }, mine);
}

// ---------------------------------------------------------------------------------------
// The phase


namespace {

// The first symbolic link on the way from `base` (not included) down to `path` (included),
// among the entries that exist; nothing when there is none. `path` lies below `base`.
std::optional<fs::path> link_on_the_way(const fs::path& base, const fs::path& path) {
  const fs::path rel = path.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  fs::path at = base;
  for (const auto& part : rel) {
    if (part == ".") continue;
    at /= part;
    std::error_code ec;
    const auto st = lfs::symlink_status(at, ec);
    if (ec || !lfs::exists(st)) return std::nullopt;  // nothing further exists yet
    if (lfs::is_symlink(st)) return at;
  }
  return std::nullopt;
}

// The path of `path` below `project_dir`, one segment per component; nothing for a path
// outside it.
std::optional<rules::Segments> below_project(const fs::path& path, const fs::path& project_dir) {
  const fs::path rel = path.lexically_relative(project_dir);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  rules::Segments out;
  for (const auto& c : rel)
    if (c != ".") out.push_back(c.string());
  return out;
}

void log_rule_lines(const std::vector<rules::LogLine>& lines, const std::string& placeholder, const std::string& value) {
  for (const auto& l : lines) {
    std::string text = l.text;
    if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    const Level level = l.level == rules::LogLine::Level::Warning ? Level::Warning
                        : l.level == rules::LogLine::Level::Info  ? Level::Info
                                                                  : Level::Debug;
    log_window_like(level, l.text, printable(text));
  }
}

// A failed save of the records is no failure of the phase: a file whose record is missing or
// old is decided again at the next pass, and a download is recognised by its time and size.
void save_records(SyncRecords& records, bool wait) {
  try {
    if (wait)
      records.save();
    else
      records.save_soon();
  } catch (const std::exception& e) {
    log_window(Level::Warning, std::string("sync_record could not be written: ") + e.what());
  }
}

// True when the bytes of the two files are the same; nothing when one cannot be read.
std::optional<bool> same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return std::nullopt;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    const std::streamsize na = fa.gcount(), nb = fb.gcount();
    if (fa.bad() || fb.bad()) return std::nullopt;
    if (na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    if (na == 0 || fa.eof() || fb.eof()) return fa.eof() == fb.eof();
  }
}

// Downloads `document` into a folder of its own in the working folder and compares it with
// `file`; the download is removed again. Nothing when the download or the comparison failed
// (logged). The PC's file is not touched.
std::optional<bool> same_as_cloud(Pass& pass, http::Pool& pool, const Record& document, const std::string& local_name,
                                  const fs::path& file) {
  const fs::path aside = pass.settings.workdir / agent_temp_name();
  std::error_code ec;
  fs::create_directory(aside, ec);
  if (ec) {
    log_window(Level::Warning, printable("download: " + file.string() + " cannot be compared with its Infrakit copy (" +
                                         aside.string() + ": " + ec.message() + "): it is decided again at the next pass"));
    return std::nullopt;
  }
  std::optional<bool> same;
  if (download_file_async(pool, pass.baseUrl(), document, aside, pass.hed(), 0, false)) {
    same = same_bytes(aside / local_name, file);
    if (!same)
      log_window(Level::Warning, printable("download: " + file.string() + " cannot be compared with its Infrakit copy: "
                                           "it is decided again at the next pass"));
  }
  remove_tree(aside, ec);
  return same;
}

rules::CloudFile cloud_file_of(const Record& document, bool need_time) {
  return cloud_file(document_of(document), need_time ? CloudFields::Required : CloudFields::Lenient);
}

// What a download replaced: the version the decision saw is kept already and goes; one saved
// on the PC while the download ran is kept in the backup area. False when that version could
// not be kept: it is then put back in place of the download, which the next pass decides anew.
bool keep_displaced(Pass& pass, const fs::path& file, const fs::path& displaced, bool changed,
                    const std::string& project, const fs::path& project_dir) {
  std::error_code ec;
  if (!changed) {
    fs::remove(displaced, ec);
    return true;
  }
  // What the machine recorded in that version is sent from its _PAL copy at the next upload
  // phase, as from any archived copy.
  if (file.filename() == kPointsAndLines) {
    try {
      archive_points_and_lines(displaced, kPointsAndLines);
    } catch (const std::exception& e) {
      log_window(Level::Warning, printable("the version of " + file.string() +
                                           " saved while the download ran could not be copied to _PAL: " + e.what()));
    }
  }
  if (const auto copy = backup_area(pass.settings).keep_as(displaced, file, project, project_dir)) {
    log_window(Level::Warning, printable("conflict: " + file.string() +
                                         " was changed on the PC while the download ran: that version is kept as " +
                                         copy->string()));
    showNotification(printable(file.filename().string() + " was changed on the PC while it was downloaded: that "
                               "version is kept in the backup folder: " + copy->string()));
    return true;
  }
  const fs::path aside = file.parent_path() / agent_aside_name();
  try {
    place_file(displaced, file, file_stamp(file), aside);
    fs::remove(aside, ec);
    log_window(Level::Warning, printable("conflict: " + file.string() +
                                         " was changed on the PC while the download ran and could not be kept in "
                                         "the backup area: it is put back"));
  } catch (const std::exception& e) {
    log_window(Level::Warning, printable("conflict: " + file.string() +
                                         " was changed on the PC while the download ran: that version is left as " +
                                         displaced.string() + " (" + e.what() + ")"));
  }
  return false;
}

}  // namespace

std::string conflict_notification(const std::string& name, bool pal, const fs::path& kept_in) {
  return printable("Conflict: " + name + " was changed on the PC and in Infrakit. The Infrakit copy is used; the PC's "
                   "copy is kept in the " + (pal ? "_PAL folder: " : "backup folder: ") + kept_in.string());
}

http::Options download_pool_http_options(const Pass& pass) {
  return http::Options::service_pool(pass.net, pass.hed(), kDownloadConnections,
                                     http::Timeouts{kDownloadConnectTimeout, kDownloadTotalTimeout, 0});
}

void download_folder_content_async(Pass& pass, const Folders& folders, std::vector<PathSegments>& local_files) {
  // The trust of the phase is checked before any request, the listings' included.
  http::Pool pool(download_pool_http_options(pass));
  PassListings listings;
  listings.list(pass.net, pass.baseUrl(), pass.hed(), folders, &pass.warnings);
  download_folder_content_async(pool, pass, folders, local_files, listings);
}

void download_folder_content_async(Pass& pass, const Folders& folders, std::vector<PathSegments>& local_files,
                                   const PassListings& listings) {
  http::Pool pool(download_pool_http_options(pass));
  download_folder_content_async(pool, pass, folders, local_files, listings);
}

void download_folder_content_async(http::Pool& pool, Pass& pass, const Folders& folders,
                                   std::vector<PathSegments>& local_files, const PassListings& listings) {
  const fs::path workdir = pass.settings.workdir;
  LocalFilesLog log(local_files, [workdir](const std::vector<PathSegments>& list) { save_local_files(workdir, list); });
  SyncRecords records = SyncRecords::load(state_file(workdir, kSyncRecord));
  std::vector<std::exception_ptr> failures;
  {
    // Declared last: its destructor joins every worker before the log and the records go.
    WorkerPool tasks(download_pool_options());
    for (const auto& folder : without_folder_name_clashes(pass, folders))
      tasks.submit([&, folder] {
        const auto it = folder.is_object() ? folder.find("uuid") : folder.end();
        const DocumentsListing* listing =
            it != folder.end() && it->is_string() ? listings.of(it->get_ref<const std::string&>()) : nullptr;
        process_folder(pass, pool, folder, listing, log, records, tasks);
      });
    failures = tasks.wait();
  }
  save_records(records, true);
  if (!failures.empty()) std::rethrow_exception(failures.front());
}

void process_folder(Pass& pass, http::Pool& pool, const Record& folder, const DocumentsListing* listing,
                    LocalFilesLog& local_files, SyncRecords& records, WorkerPool& tasks) {
  const fs::path& workdir = pass.settings.workdir;
  const std::string name = text_or_empty(folder, "name");
  if (!listing) {
    // A record without a uuid names no folder that could be listed.
    text_field(folder, "uuid");
    log_window(Level::Error, "Error while getting folder content " + name +
                                 " caused by network error. Error: the folder was not listed in this pass");
    return;
  }
  if (listing->network_failure()) {
    log_window(Level::Error, "Error while getting folder content " + name + " caused by network error. Error: " +
                                 *listing->failure());
    return;
  }
  if (listing->not_json) {
    log_window(Level::Error, "Unexpected error while processing folder: " + name + ". Error: " + *listing->not_json);
    return;
  }
  if (listing->no_documents) throw http::BodyError(*listing->no_documents);
  const Record& listed = listing->folder;
  const std::vector<Record>& documents = listing->documents;

  const fs::path project_dir = project_folder(pass.settings.data_root, pass.project);
  const auto mapped = local_folder_of(folder, listed, project_dir, workdir, pass.names);
  if (!mapped) {
    log_window(Level::Warning, printable("folder \"" + name + "\" (path " + text_field(folder, "folderPath") +
                                         ") cannot be a local folder: its documents are skipped"));
    return;
  }
  // Every folder name from the cloud must be one this file system takes, and none of them may
  // be a symbolic link on the PC (the folders above the project folder are the PC's own).
  const fs::path base = below_project(*mapped, project_dir) ? project_dir : workdir;
  // A folder the PC spells in another Unicode form is the cloud folder's own, not a twin.
  const std::optional<fs::path> local = as_spelt(base, *mapped);
  for (const auto& part : local->lexically_relative(base)) {
    if (part == ".") continue;  // the project folder itself
    auto why = rules::unusable_name(part.string());
    if (!why) why = rules::unfit_name(part.string(), pass.names);
    if (why) {
      pass.warnings.warn(unusable_name_key(part.string()),
                         printable("folder \"" + name + "\" (path " + text_field(folder, "folderPath") +
                                   ") cannot be a local folder here, " + *why + ": its documents are skipped"));
      return;
    }
  }
  if (const auto link = link_on_the_way(base, *local)) {
    log_window(Level::Warning, printable("download: " + link->string() +
                                         " is a symbolic link: nothing is downloaded through it (folder \"" + name + "\")"));
    return;
  }
  std::error_code ec;
  if (!lfs::is_directory(*local, ec)) {
    try {
      lfs::create_directories(*local);
    } catch (const fs::filesystem_error& e) {
      log_window(Level::Warning, printable("Local directory cannot be created: " + native(*local) + ": " + e.what() +
                                           ": the documents of \"" + name + "\" are skipped"));
      return;
    }
    log_window(Level::Info, "Local directory created: " + native(*local));
  }

  // Two documents whose names have one local name would write one local file: one of them is
  // kept, the same one at every pass, and the others are passed over.
  const std::vector<bool> passed_over =
      passed_over_name_clashes(pass, documents, true, text_field(folder, "folderPath") + "/" + name);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (passed_over[i]) continue;
    const Record& document = documents[i];
    tasks.submit([&pass, &pool, &local_files, &records, folder_dir = *local, document, project_dir] {
      process_document(pass, pool, folder_dir, document, local_files, project_dir, records);
    });
  }
}

void process_document(Pass& pass, http::Pool& pool, const fs::path& local_folder, const Record& document,
                      LocalFilesLog& local_files, const fs::path& project_dir, SyncRecords& records) {
  const std::string& project = pass.project;
  const http::Headers& hed = pass.hed();
  const std::string name = text_field(document, "name");
  if (!is_complete_document(document)) return;  // no bytes yet, or an empty copy in the making: not a copy of anything
  const auto file_name = local_file_name(document);
  if (!file_name) {
    log_window(Level::Warning, printable("document \"" + name + "\" cannot be a local file name: skipped"));
    return;
  }
  // The PC's file of another Unicode form of the name is this document's file.
  const std::string spelt = spelling_in(local_folder, *file_name);
  const fs::path file = local_folder / spelt;
  Record as_spelt_here = document;
  if (spelt != *file_name) as_spelt_here["name"] = spelt;
  auto why = rules::unusable_name(*file_name);
  if (!why) why = rules::unfit_name(*file_name, pass.names);
  // A file of this name here would be taken for one of the agent's own (left out of the scans,
  // removed at start as a leftover): the document would come down again at every start.
  if (!why && (is_agent_temp_name(*file_name) || is_agent_aside_name(*file_name)))
    why = "it has the shape of the agent's own temporary files";
  if (why) {
    pass.warnings.warn(unusable_name_key(name),
                       printable("document \"" + name + "\" cannot be a local file name here, " + *why + ": skipped"));
    return;
  }
  if (path_too_long(file)) {
    log_window(Level::Warning, printable("document \"" + name + "\" cannot be a local file here: its path is " +
                                         std::to_string(file.native().size()) + " bytes long: skipped"));
    return;
  }

  std::error_code ec;
  const auto st = lfs::symlink_status(file, ec);
  const bool exists = lfs::exists(st);
  if (lfs::is_symlink(st)) {
    log_window(Level::Warning, printable("download: " + file.string() + " is a symbolic link: \"" + name + "\" is not downloaded"));
    return;
  }
  if (exists && !lfs::is_regular_file(st)) {
    log_window(Level::Warning, printable("download: " + file.string() + " is not a file: \"" + name + "\" is not downloaded"));
    return;
  }

  const auto path = below_project(file, project_dir);
  const auto record = path ? records.find(project, *path) : std::nullopt;
  const rules::CloudFile cloud = cloud_file_of(document, exists);
  // What the decision sees of the file; the replace below checks that it is still this file.
  std::optional<FileStamp> seen;
  std::optional<rules::LocalFile> before;
  if (exists) {
    seen = file_stamp(file);
    before = rules::LocalFile{modification_seconds(file), static_cast<std::int64_t>(lfs::file_size(file))};
  }

  std::optional<rules::Creator> creator;
  if (rules::download_needs_creator(record, cloud, before)) {
    const auto user = getDocumentUsername(pass.net, text_field(document, "creatorUuid"), pass.baseUrl(), hed);
    creator.emplace();
    const auto it = user.is_object() ? user.find("username") : user.end();
    if (user.is_object() && it != user.end() && it->is_string()) creator->username = it->get<std::string>();
  }
  rules::DownloadDecision decision = rules::decide_download(record, cloud, before, creator, pass.session.username_full,
                                                            pass.session.username, pass.synced_before);
  log_rule_lines(decision.lines, "{F}", native(local_folder));
  if (decision.action == rules::DownloadAction::Compare) {
    const auto same = same_as_cloud(pass, pool, document, *file_name, file);
    if (!same) return;  // decided again at the next pass
    decision = rules::decide_compared(cloud, *same);
    log_rule_lines(decision.lines, "{F}", native(local_folder));
  }

  if (path && before) {
    if (decision.record == rules::RecordUpdate::Synced) {
      records.put(rules::synced_record(project, *path, cloud, *before));
      save_records(records, false);
    } else if (decision.record == rules::RecordUpdate::AdoptUpload && record) {
      rules::SyncRecord adopted = *record;
      adopted.uuid = cloud.uuid;
      adopted.timestamp = cloud.timestamp;
      adopted.filesize = cloud.size;
      adopted.upload_pending = false;
      adopted.uploaded_at = 0;
      records.put(std::move(adopted));
      save_records(records, false);
    }
  }

  bool downloaded = false;
  ReplaceCheck check{seen, {}};
  switch (decision.action) {
    case rules::DownloadAction::None:
    case rules::DownloadAction::Compare:  // decided above
      return;
    case rules::DownloadAction::Fetch:
      downloaded = download_file_async(pool, pass.baseUrl(), as_spelt_here, local_folder, hed, 0, false, &check);
      // Recorded whether or not the download succeeded: the list is a record of what was
      // fetched for a missing file.
      local_files.append(segments_in_project(file, project_dir));
      break;
    case rules::DownloadAction::Replace:
    case rules::DownloadAction::Conflict: {
      // The PC's copy is kept before anything replaces it; when it cannot be kept, it stays.
      std::filesystem::path kept_in;  // where the PC's copy went: the copy, or the _PAL folder
      if (decision.keep == rules::Keep::PalArchive) {
        try {
          archive_points_and_lines(file, name);
          kept_in = file.parent_path() / "_PAL";
        } catch (const std::exception& e) {
          log_window(Level::Warning, printable("download: " + file.string() + " could not be archived to _PAL (" +
                                               e.what() + "): it is not replaced"));
          return;
        }
      } else if (auto copy = backup_area(pass.settings).keep(file, project, project_dir, BackupArea::How::Copy)) {
        kept_in = *copy;
      } else {
        log_window(Level::Warning, printable("download: " + file.string() + " could not be kept: it is not replaced"));
        return;
      }
      if (decision.action == rules::DownloadAction::Conflict)
        showNotification(conflict_notification(name, decision.keep == rules::Keep::PalArchive, kept_in));
      // The written file gets the cloud instant as its time.
      downloaded = download_file_async(pool, pass.baseUrl(), as_spelt_here, local_folder, hed, cloud.instant, true, &check);
      break;
    }
  }
  if (check.placement.displaced && !keep_displaced(pass, file, *check.placement.displaced, check.placement.changed,
                                                   project, project_dir))
    return;
  if (!downloaded || !path) return;
  try {
    const rules::LocalFile after{modification_seconds(file), static_cast<std::int64_t>(lfs::file_size(file))};
    records.put(rules::synced_record(project, *path, cloud, after), /*finished=*/true);
    save_records(records, false);
  } catch (const fs::filesystem_error& e) {
    log_window(Level::Warning, printable("download: " + file.string() + " cannot be examined after its download: " + e.what()));
  }
}

}  // namespace zarvo
