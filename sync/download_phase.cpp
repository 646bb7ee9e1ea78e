#include "sync/download_phase.h"

#include <cstdio>
#include <deque>
#include <stdexcept>
#include <thread>

#include "client/download.h"
#include "shell/shared.h"
#include "sync/state_files.h"
#include "ui/logger.h"

namespace zarvo {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

const std::string kPilotDataPath = "/00 ZARVO-PILOT-DATA";

std::int64_t whole_number(const Record& record, const char* name) {
  const auto& v = field(record, name);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<std::int64_t>(v.get<double>())))
    return static_cast<std::int64_t>(v.get<double>());
  throw http::BodyError(std::string("field \"") + name + "\" is not a whole number");
}

// Appends `parts` to `base`; false when one of them is not a safe local name.
bool append_parts(fs::path& base, const std::vector<std::string>& parts, std::size_t from) {
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!is_safe_local_name(parts[i])) return false;
    base /= parts[i];
  }
  return true;
}

std::string native(const fs::path& p) { return p.string(); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Local path mapping

std::vector<std::string> folder_path_parts(const std::string& folderPath) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = folderPath.find('/', start);
    parts.push_back(folderPath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::optional<fs::path> local_folder_of(const Record& folder, const Record& listed, const fs::path& project_dir,
                                        const fs::path& workdir) {
  const std::string name = text_field(folder, "name");
  const std::string folderPath = text_field(folder, "folderPath");
  const std::int64_t depth = whole_number(folder, "depth");
  if (!is_safe_local_name(name)) return std::nullopt;

  const bool pilot = folderPath == kPilotDataPath;
  if (pilot) return project_dir;  // the device folder itself, whatever its depth
  if (depth > 0) {
    const auto parts = folder_path_parts(folderPath);
    fs::path out = project_dir;
    if (parts.size() > 3 && !append_parts(out, parts, 3)) return std::nullopt;
    return out / name;
  }
  // Outside the pilot-data tree at depth 0 or below: the listed folder's name and path,
  // relative to the working folder. Empty parts (the leading "/") add nothing.
  const std::string listed_name = text_field(listed, "name");
  if (!is_safe_local_name(listed_name)) return std::nullopt;
  fs::path out = workdir / listed_name;
  for (const auto& part : folder_path_parts(text_field(listed, "folderPath"))) {
    if (part.empty()) continue;
    if (!is_safe_local_name(part)) return std::nullopt;
    out /= part;
  }
  return out;
}

std::optional<fs::path> local_folder_of_document(const Record& document, const fs::path& project_dir) {
  fs::path out = project_dir;
  if (!append_parts(out, folder_path_parts(text_field(document, "folderPath")), 3)) return std::nullopt;
  return out;
}

std::optional<std::string> local_file_name(const Record& document) {
  std::string safe = make_windows_safe(text_field(document, "name"));
  if (!is_safe_local_name(safe)) return std::nullopt;
  return safe;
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

namespace {

// Reads `min`..`max` digits at `at`; false when there are fewer than `min`.
bool digits(const std::string& s, std::size_t& at, std::size_t min, std::size_t max, int& value) {
  std::size_t n = 0;
  value = 0;
  while (n < max && at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '9') value = value * 10 + (s[at + n++] - '0');
  at += n;
  return n >= min;
}

bool literal(const std::string& s, std::size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

std::optional<local_seconds> parse_pattern(const std::string& s, bool with_seconds) {
  std::size_t at = 0;
  int y, mo, d, h, mi, sec = 0;
  if (!digits(s, at, 4, 4, y) || !literal(s, at, '-') || !digits(s, at, 1, 2, mo) || !literal(s, at, '-') ||
      !digits(s, at, 1, 2, d) || !literal(s, at, 'T') || !digits(s, at, 1, 2, h) || !literal(s, at, ':') ||
      !digits(s, at, 1, 2, mi))
    return std::nullopt;
  if (with_seconds && (!literal(s, at, ':') || !digits(s, at, 1, 2, sec))) return std::nullopt;
  if (!literal(s, at, 'Z') || at != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return local_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
}

}  // namespace

LocalTime server_time(const std::string& timestamp, hours offset) {
  auto t = parse_pattern(timestamp, true);
  if (!t) t = parse_pattern(timestamp, false);
  if (!t)
    throw std::invalid_argument("time data '" + timestamp +
                                "' does not match format '%Y-%m-%dT%H:%M:%SZ' or '%Y-%m-%dT%H:%MZ'");
  return *t + offset;
}

std::string format_local_time(LocalTime t) {
  const local_days d = floor<days>(t);
  const year_month_day ymd{d};
  const hh_mm_ss<seconds> hms{t - d};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

TimePair getDateLocalServer_async(const fs::path& local_file, const Record& document) {
  const std::int64_t mtime = modification_seconds(local_file);
  const LocalTime server = server_time(text_field(document, "timestamp"), kDownloadServerOffset);
  return {to_local_time(mtime), server};
}

// ---------------------------------------------------------------------------------------
// local_files

void save_local_files(const std::vector<PathSegments>& local_files) {
  write_local_files(state_file(kLocalFiles), local_files);
}

LocalFilesLog::LocalFilesLog(std::vector<PathSegments>& list,
                             std::function<void(const std::vector<PathSegments>&)> save)
    : list_(list), save_(std::move(save)) {}

void LocalFilesLog::append(PathSegments entry) {
  std::unique_lock lock(mutex_);
  list_.push_back(std::move(entry));
  const std::uint64_t mine = ++appended_;
  // Group commit: whoever finds no save running writes the list as it stands, which covers
  // every entry added so far; the others wait for a save that covers theirs.
  while (saved_ < mine) {
    if (saving_) {
      saved_cv_.wait(lock);
      continue;
    }
    saving_ = true;
    const std::vector<PathSegments> snapshot = list_;
    const std::uint64_t covers = appended_;
    lock.unlock();
    try {
      save_(snapshot);
    } catch (...) {
      lock.lock();
      saving_ = false;
      saved_cv_.notify_all();
      throw;
    }
    lock.lock();
    saving_ = false;
    saved_ = std::max(saved_, covers);
    saved_cv_.notify_all();
  }
}

// ---------------------------------------------------------------------------------------
// Tasks

struct TaskGroup::State {
  std::size_t max_threads;
  std::mutex mutex;
  std::condition_variable work_cv;  // a task was queued, or the group stops
  std::condition_variable done_cv;  // pending reached zero
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  std::size_t pending = 0;  // queued plus running
  std::exception_ptr failure;
  bool stopping = false;
};

TaskGroup::TaskGroup(std::size_t max_threads) : state_(std::make_unique<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

TaskGroup::~TaskGroup() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->pending -= state_->queue.size();
    state_->queue.clear();
  }
  state_->work_cv.notify_all();
  for (auto& t : state_->threads) t.join();
}

void TaskGroup::spawn(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  if (state_->failure || state_->stopping) return;  // the group is ending: nothing new starts
  state_->queue.push_back(std::move(task));
  ++state_->pending;
  if (state_->idle == 0 && state_->threads.size() < state_->max_threads)
    state_->threads.emplace_back([this] { work(); });
  else
    state_->work_cv.notify_one();
}

void TaskGroup::work() {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    ++state_->idle;
    state_->work_cv.wait(lock, [&] { return state_->stopping || !state_->queue.empty(); });
    --state_->idle;
    if (state_->queue.empty()) return;  // stopping
    auto task = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    std::exception_ptr failed;
    try {
      task();
    } catch (...) {
      failed = std::current_exception();
    }
    task = nullptr;
    lock.lock();
    if (failed && !state_->failure) {
      state_->failure = failed;
      state_->pending -= state_->queue.size();
      state_->queue.clear();
    }
    if (--state_->pending == 0) state_->done_cv.notify_all();
  }
}

void TaskGroup::wait() {
  std::unique_lock lock(state_->mutex);
  state_->done_cv.wait(lock, [&] { return state_->pending == 0; });
  if (state_->failure) std::rethrow_exception(state_->failure);
}

// ---------------------------------------------------------------------------------------
// The phase

void download_folder_content_async(const std::string& baseUrl, const http::Headers& hed, const Folders& folders,
                                   const std::string& project, std::vector<PathSegments>& local_files) {
  http::Pool pool(http::Options::service_pool(hed, kDownloadConnections,
                                              http::Timeouts{kDownloadConnectTimeout, kDownloadTotalTimeout, 0}));
  LocalFilesLog log(local_files);
  // Declared last: its destructor joins every worker before the pool and the log go.
  TaskGroup tasks(kDownloadConnections);
  for (const auto& folder : folders)
    tasks.spawn([&, folder] { process_folder(hed, pool, baseUrl, folder, project, log, tasks); });
  tasks.wait();
}

void process_folder(const http::Headers& hed, http::Pool& pool, const std::string& baseUrl, const Record& folder,
                    const std::string& project, LocalFilesLog& local_files, TaskGroup& tasks) {
  const std::string name = folder.is_object() && folder.contains("name") && folder["name"].is_string()
                               ? folder["name"].get<std::string>()
                               : std::string();
  auto network_error = [&](const std::string& why) {
    log_window(Level::Error, "Error while getting folder content " + name + " caused by network error. Error: " + why);
  };
  nlohmann::ordered_json listing;
  try {
    http::Response answer;
    try {
      answer = pool.perform(http::get(baseUrl + "/v1/folder/" + text_field(folder, "uuid") + "/documents"));
      answer.raise_for_status();
    } catch (const http::TransportError& e) {
      return network_error(e.what());
    } catch (const http::StatusError& e) {
      return network_error(e.what());
    }
    const std::string type = answer.header("Content-Type").value_or("");
    if (type.rfind("application/json", 0) != 0)
      return network_error("the answer is not declared as JSON (Content-Type: " + (type.empty() ? "none" : type) + ")");
    listing = answer.json();
  } catch (const std::exception& e) {
    log_window(Level::Error, "Unexpected error while processing folder: " + name + ". Error: " + e.what());
    return;
  }

  const auto& documents = field(listing, "documents");
  if (!documents.is_array()) throw http::BodyError("field \"documents\" is not a list");
  static const Record no_listed_folder = Record::object();
  const Record& listed = listing.contains("folder") ? listing["folder"] : no_listed_folder;

  const fs::path project_dir = site_root() / project;
  const auto local = local_folder_of(folder, listed, project_dir, shared.workdir);
  if (!local) {
    log_window(Level::Warning, "folder \"" + name + "\" (path " + text_field(folder, "folderPath") +
                                   ") cannot be a local folder: its documents are skipped");
    return;
  }
  std::error_code ec;
  if (!fs::is_directory(*local, ec)) {
    fs::create_directories(*local);
    log_window(Level::Info, "Local directory created: " + native(*local));
  }

  for (const auto& document : documents)
    tasks.spawn([&pool, &hed, &local_files, folder_dir = *local, document, project_dir] {
      process_document(pool, folder_dir, document, hed, local_files, project_dir);
    });
}

namespace {

enum class Decision { Keep, Download };

// The rows of the decision table for a PointsAndLines.xml whose cloud copy is newer.
Decision decide_points_and_lines(const Record& document, const std::string& name, const fs::path& local_folder,
                                 const http::Headers& hed, std::uintmax_t local_size, std::int64_t server_size) {
  const auto user = getDocumentUsername(text_field(document, "creatorUuid"), shared.baseUrl, hed);
  if (server_size > static_cast<std::int64_t>(local_size)) {
    log_window(Level::Info, name);
    log_window(Level::Info, native(local_folder) + ": PAL.xml on server has more data. It will be downloaded to local PC.");
    return Decision::Download;
  }
  const auto it = user.is_object() ? user.find("username") : user.end();
  if (!user.is_object() || it == user.end() || !it->is_string()) {
    log_window(Level::Info, native(local_folder) +
                                ": PAL.xml on PC has more data or is equal. It will be not downloaded from infrakit!");
    return Decision::Keep;
  }
  const std::string creator = it->get<std::string>();
  if (creator != shared.username_full && server_size != static_cast<std::int64_t>(local_size)) {
    log_window(Level::Info, "Your username is not equal to files creator username on the Infrakit server: " + creator +
                                " vs " + shared.username);
    log_window(Level::Info, "PAL: " + name + " will be downloaded from Infrakit and replace local file!");
    return Decision::Download;
  }
  return Decision::Keep;
}

}  // namespace

void process_document(http::Pool& pool, const fs::path& local_folder, const Record& document,
                      const http::Headers& hed, LocalFilesLog& local_files, const fs::path& project_dir) {
  const std::string name = text_field(document, "name");
  const auto file_name = local_file_name(document);
  if (!file_name) {
    log_window(Level::Warning, "document \"" + name + "\" cannot be a local file name: skipped");
    return;
  }
  const fs::path file = local_folder / *file_name;

  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    log_window(Level::Info, "download: " + name);
    download_file_async(pool, document, local_folder, hed, 0, false);
    // Recorded whether or not the download succeeded: the list is a record of what was fetched
    // for a missing file.
    local_files.append(segments_in_project(file, project_dir));
    return;
  }

  const TimePair times = getDateLocalServer_async(file, document);
  if (times.server <= times.local) return;

  const std::uintmax_t local_size = fs::file_size(file);
  const std::int64_t server_size = whole_number(document, "filesize");
  Decision decision;
  if (name == kPointsAndLines) {
    decision = decide_points_and_lines(document, name, local_folder, hed, local_size, server_size);
  } else if (static_cast<std::int64_t>(local_size) != server_size) {
    log_window(Level::Info, name + ", PointsAndLines.xml sizeLocal != sizeServer, PAL will be downloaded from infrakit.");
    decision = Decision::Download;
  } else {
    decision = Decision::Keep;
  }
  // The written file gets the instant whose local reading is S, so that the next pass finds
  // L equal to S and leaves it alone until the cloud copy changes again.
  if (decision == Decision::Download)
    download_file_async(pool, document, local_folder, hed, from_local_time(times.server), true);
}

}  // namespace zarvo
