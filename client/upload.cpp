#include "client/upload.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "client/getProject.h"
#include "client/http.h"
#include "rules/paths.h"
#include "platform/fs.h"
#include "platform/long_fs.h"
#include "platform/clock.h"
#include "log/logger.h"

namespace zarvo {

namespace fs = std::filesystem;

namespace {

// duration_cast truncates toward zero, which is the cut the service's "description" needs.
std::int64_t whole_seconds(fs::file_time_type time) {
  const auto sys = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

}  // namespace

std::int64_t modify_date(const fs::path& path) { return whole_seconds(lfs::last_write_time(path)); }

std::future<std::int64_t> async_modify_date(const fs::path& path) {
  return std::async(std::launch::async, [path] { return modify_date(path); });
}

std::uintmax_t getSize(const fs::path& path) { return lfs::file_size(path); }

double backoff_seconds(int attempt, double max_wait) {
  if (attempt < 0) attempt = 0;
  return std::min(std::ldexp(1.0, std::min(attempt, 30)), max_wait);
}

void exponential_backoff(int attempt, Clock& clock, double max_wait) {
  const double wait = backoff_seconds(attempt, max_wait);
  log_file_only(Level::Info, "Waiting " + std::to_string(static_cast<long long>(wait)) + " sec. (attempt " +
                                 std::to_string(attempt + 1) + ")");
  clock.sleep(wait);
}

bool ensure_file_stability(const fs::path& path, Clock& clock, double max_wait) {
  for (int check = 0; check < kStabilityChecks; ++check)
    if (stability_step(path, check, clock, max_wait) == StabilityStep::Stable) return true;
  log_window(Level::Error, "File " + printable(path.string()) + " is not stabil after " +
                               std::to_string(kStabilityChecks) + " attempts.");
  return false;
}

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kOctetStream = "application/octet-stream";
// Service calls of an upload: a stuck connection or a server that never answers must not
// hold the upload phase for ever.
constexpr http::Timeouts kServiceCallTimeouts{15, 60, 0};

// A failure of one attempt that is not an error of the HTTP layer or the file system.
class UploadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const std::string& last_segment(const std::vector<std::string>& val) {
  if (val.empty()) throw std::invalid_argument("empty path segment list");
  return val.back();
}

std::string as_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The connection pool of one upload: no default header of any kind, so the PUT to the storage
// address carries exactly what it names; the service calls add the service header one by one.
std::unique_ptr<http::Pool> open_upload_pool(const http::Config& net) {
  return std::make_unique<http::Pool>(http::Options::storage(net, 1));
}

// The PUT of `size` bytes of the file at `path`, read from disk as they are sent, so an
// upload holds a few buffers whatever the file's size.
http::Request storage_put(const std::string& url, const fs::path& path, std::uintmax_t size) {
  return http::put_file(url, path, {{"Content-Type", kOctetStream}, {"Content-Length", std::to_string(size)}}, size);
}

// The "document" -> "state" of a document info; a missing field fails the attempt.
std::string document_state(const json& info) {
  if (!info.is_object() || !info.contains("document") || !info["document"].is_object())
    throw UploadError("document info without \"document\"");
  const json& doc = info["document"];
  if (!doc.contains("state")) throw UploadError("document info without \"state\"");
  return as_text(doc["state"]);
}

bool processing_finished(const std::string& state) {
  return state == kStateParsingSuccess || state == kStateAvailable;
}

// The version of the file an upload sends: its size and modification time (to the file
// system's precision) before the ticket. A folder or device at `path`, or a file that cannot
// be opened, fails the attempt (a stream on a folder opens, but claims an endless size).
FileState sendable_state(const fs::path& path) {
  if (!lfs::is_regular_file(path)) throw UploadError("not a regular file: " + path.string());
  const FileState state = file_state(path);
  if (open_for_reading(path)->fail()) throw UploadError("cannot open file " + path.string());
  return state;
}

// The file as it is now; nothing when it can no longer be read.
std::optional<FileState> state_now(const fs::path& path) {
  try {
    return file_state(path);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

// How the PUT of one version of a file ended, judged by the file as it is after the PUT.
struct SentVersion {
  enum class Kind {
    Answered,    // the file is still the version announced: `answer` is the PUT's
    Changed,     // size or time differ: the bytes sent may mix versions, whatever the answer
    Unreadable,  // the file can no longer be read
  };
  Kind kind = Kind::Answered;
  http::Response answer;
};

// The one decision after a PUT: the file against the version the ticket announced.
SentVersion::Kind judge_sent(const FileState& before, const std::optional<FileState>& after) {
  if (!after) return SentVersion::Kind::Unreadable;
  return *after == before ? SentVersion::Kind::Answered : SentVersion::Kind::Changed;
}

// Sends `before.size` bytes of the file to the storage address and checks the file again.
// A failed PUT of an unchanged file is passed on as it came.
SentVersion put_version(http::Pool& pool, const std::string& url, const fs::path& path, const FileState& before) {
  std::exception_ptr failure;
  SentVersion sent;
  try {
    sent.answer = pool.perform(storage_put(url, path, before.size));
  } catch (...) {
    failure = std::current_exception();
  }
  sent.kind = judge_sent(before, state_now(path));
  if (sent.kind == SentVersion::Kind::Answered && failure) std::rethrow_exception(failure);
  return sent;
}

// The stability check that opens an attempt: true when the file may be read now.
bool settled(const UploadTarget& to, const fs::path& path) {
  if (to.own_copy) return true;
  if (to.watch) return to.watch->check(path, to.clock, to.stability_max_wait) == StabilityWatch::Outcome::Settled;
  if (ensure_file_stability(path, to.clock, to.stability_max_wait)) return true;
  log_window(Level::Error, kBeingEdited);
  return false;
}

}  // namespace

std::string async_getUploadURL(http::Pool& pool, const std::string& baseUrl, const std::string& folderUuid, const std::string& apiKey,
                               const std::vector<std::string>& val, const std::string& timestamp,
                               std::uintmax_t size, const std::string& filename) {
  try {
    json body;
    body["folderUuid"] = folderUuid;
    body["size"] = size;
    body["originalTimestamp"] = "0";
    body["description"] = timestamp;
    body["filename"] = filename.empty() ? rules::cloud_name(last_segment(val)) : filename;
    body["contentType"] = kOctetStream;
    auto req = http::post_json(baseUrl + "/v1/document/async-upload", body, service_header(apiKey));
    req.timeouts = kServiceCallTimeouts;
    const auto resp = pool.perform(req);
    if (resp.status == 200) return resp.body;
    log_window(Level::Error, "Failed to get upload URL: " + std::to_string(resp.status));
    log_window(Level::Error, printable(resp.body));
    return json{{"error", "upload ticket request answered with status " + std::to_string(resp.status)}}.dump();
  } catch (const std::exception& e) {
    log_window(Level::Error, std::string("Exception in async_getUploadURL: ") + printable(e.what()));
    return json{{"error", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

json get_document_info_async(http::Pool& pool, const std::string& baseUrl, const std::string& uuid_doc,
                             const std::map<std::string, std::string>& hed) {
  auto req = http::get(baseUrl + "/v1/document/" + uuid_doc, hed);
  req.timeouts = kServiceCallTimeouts;
  const auto resp = pool.perform(req);
  if (resp.status == 200) return resp.json();
  log_window(Level::Error, "Failed to get document info: " + std::to_string(resp.status));
  return json{{"document", {{"state", "ERROR"}}}};
}

int async_PUT_toInfrakit(const UploadTarget& to, const fs::path& path, const std::string& folderUuid, const std::string& apiKey,
                         const std::vector<std::string>& val) {
  const std::string shown = printable(path.string());
  const auto hed = service_header(apiKey);
  std::unique_ptr<http::Pool> pool;

  for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
    try {
      if (!settled(to, path)) return -1;
      if (!pool) pool = open_upload_pool(to.net);

      // The bytes sent must be the bytes of one version of the file: its size and time are
      // taken before the ticket and checked again after the PUT.
      const FileState before = sendable_state(path);
      const std::uintmax_t size = before.size;
      const std::int64_t t1 = whole_seconds(before.time);

      const std::string ticket_text = async_getUploadURL(*pool, to.baseUrl, folderUuid, apiKey, val, std::to_string(t1), size,
                                                         to.cloud_name);
      const json ticket = http::parse_json(ticket_text, "upload ticket");
      if (!ticket.is_object() || !ticket.contains("uploadUrl") || !ticket["uploadUrl"].is_string()) {
        std::string why = "upload ticket without \"uploadUrl\"";
        if (ticket.is_object() && ticket.contains("error")) why += " (" + as_text(ticket["error"]) + ")";
        throw UploadError(why);
      }
      if (!ticket.contains("document") || !ticket["document"].is_object() || !ticket["document"].contains("uuid"))
        throw UploadError("upload ticket without \"document\" \"uuid\"");
      const std::string uploadUrl = ticket["uploadUrl"].get<std::string>();
      const std::string uuid = as_text(ticket["document"]["uuid"]);

      if (document_state(get_document_info_async(*pool, to.baseUrl, uuid, hed)) != kStatePendingUpload) {
        log_window(Level::Error, "Getting upload url error!");
        log_window(Level::Error, ticket["document"].dump(-1, ' ', false, json::error_handler_t::replace));
        continue;
      }
      log_window(Level::Info, "Get upload url successful");
      log_window(Level::Info, "Uploading file to Infrakit...");

      const SentVersion sent = put_version(*pool, uploadUrl, path, before);
      if (sent.kind == SentVersion::Kind::Unreadable) {
        log_window(Level::Error, "Error loading file from: " + shown);
        return -1;
      }
      if (sent.kind == SentVersion::Kind::Changed) {
        log_window(Level::Error, "File " + shown + " has changed while loading!");
        continue;
      }
      const http::Response& put = sent.answer;
      if (put.status != 200) {
        log_window(Level::Error, "response status_code: " + std::to_string(put.status));
        log_window(Level::Error,
                   "The response from the AWS server was not successful. Attempt: " + std::to_string(attempt + 1));
        continue;
      }

      bool done = false;
      for (int poll = 0; poll < kProcessingPolls && !done; ++poll) {
        to.clock.sleep(kProcessingPollWait);
        const json info = get_document_info_async(*pool, to.baseUrl, uuid, hed);
        const std::string state = document_state(info);
        if (processing_finished(state)) {
          const json& doc = info["document"];
          log_window(Level::Info,
                     "Upload done successfully: " + (doc.contains("name") ? printable(as_text(doc["name"])) : ""));
          done = true;
        } else {
          log_window(Level::Warning, "Waiting for processing... current state: " + printable(state));
        }
      }
      if (done) return 200;
      log_window(Level::Error, "Timeout waiting for PARSING_SUCCESS or AVAILABLE");
    } catch (const std::exception& e) {
      log_window(Level::Error,
                 "Exception during upload (attempt " + std::to_string(attempt + 1) + "): " + printable(e.what()));
    }
  }
  log_window(Level::Error, "Upload failed after " + std::to_string(kUploadAttempts) + " attempts");
  return -1;
}

std::string getUploadURL_Image(const UploadTarget& to, const std::string& folderUuid, const std::string& apiKey,
                               const std::vector<std::string>& val, const std::string& /*timestamp*/,
                               std::uintmax_t size) {
  auto req = http::post(to.baseUrl + "/v1/image/async-upload", service_header(apiKey));
  req.query = {{"folderUuid", folderUuid},
               {"size", std::to_string(size)},
               {"filename", to.cloud_name.empty() ? rules::cloud_name(last_segment(val)) : to.cloud_name},
               {"contentType", kOctetStream}};
  req.timeouts = kServiceCallTimeouts;
  return http::request(to.net, req).body;
}

int async_PUT_IMG_toInfrakit(const UploadTarget& to, const fs::path& path, const std::string& folderUuid, const std::string& apiKey,
                             const std::vector<std::string>& val) {
  const std::string shown = printable(path.string());
  try {
    // An image still being written must not go up half done: the same wait as a document's,
    // then the single try.
    if (!settled(to, path)) return -1;
    // The version announced in the ticket is the one sent: checked again after the PUT.
    const FileState before = sendable_state(path);
    const std::uintmax_t size = before.size;
    const std::int64_t mtime = whole_seconds(before.time);
    auto ticket_text = std::async(std::launch::async, [&] { return getUploadURL_Image(to, folderUuid, apiKey, val, std::to_string(mtime), size); })
                           .get();
    const json ticket = http::parse_json(ticket_text, "image upload ticket");
    if (!ticket.is_object() || !ticket.contains("uploadUrl") || !ticket["uploadUrl"].is_string())
      throw UploadError("image upload ticket without \"uploadUrl\"");
    const std::string uploadUrl = ticket["uploadUrl"].get<std::string>();

    log_window(Level::Info, "Uploading image to Infrakit: " + shown);
    http::Pool pool(http::Options::storage(to.net, 1));
    const SentVersion sent = put_version(pool, uploadUrl, path, before);
    if (sent.kind == SentVersion::Kind::Unreadable) throw UploadError("cannot read file " + shown);
    if (sent.kind == SentVersion::Kind::Changed) {
      log_window(Level::Error, "File " + shown + " has changed while loading!");
      return -1;
    }
    const http::Response& put = sent.answer;
    const std::string status = std::to_string(put.status);
    if (put.status == 200)
      log_window(Level::Info, "Image upload successful: " + shown + " (status: " + status + ")");
    else
      log_window(Level::Error, "Image upload failed: " + shown + " (status: " + status + ")");
    return static_cast<int>(put.status);
  } catch (const std::exception& e) {
    log_window(Level::Error, "Exception during image upload " + shown + ": " + printable(e.what()));
    return -1;
  }
}

}  // namespace zarvo
