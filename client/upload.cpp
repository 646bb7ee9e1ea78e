#include "client/upload.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "client/getProject.h"
#include "client/http.h"
#include "platform/clock.h"
#include "shell/shared.h"
#include "ui/logger.h"

namespace zarvo {

namespace fs = std::filesystem;

std::int64_t modify_date(const fs::path& path) {
  const auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  // duration_cast truncates toward zero, which is the cut the service's "description" needs.
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

std::future<std::int64_t> async_modify_date(const fs::path& path) {
  return std::async(std::launch::async, [path] { return modify_date(path); });
}

std::uintmax_t getSize(const fs::path& path) { return fs::file_size(path); }

double backoff_seconds(int attempt) {
  if (attempt < 0) attempt = 0;
  return std::min(std::ldexp(1.0, std::min(attempt, 30)), 10.0);
}

void exponential_backoff(int attempt) {
  const double wait = backoff_seconds(attempt);
  log_file_only(Level::Info, "Waiting " + std::to_string(static_cast<long long>(wait)) + " sec. (attempt " +
                                 std::to_string(attempt + 1) + ")");
  clock().sleep(wait);
}

namespace {

// What the stability check compares: the modification time to the file system's precision
// (a file written on within one second keeps its whole-second time) and the size.
struct FileState {
  fs::file_time_type time;
  std::uintmax_t size;
  bool operator==(const FileState&) const = default;
};

// A folder in the file's place has no size; what to do with it is the read's to say.
FileState file_state(const fs::path& path) {
  const auto time = fs::last_write_time(path);
  return {time, fs::is_regular_file(path) ? fs::file_size(path) : 0};
}

}  // namespace

bool ensure_file_stability(const fs::path& path) {
  const std::string shown = printable(path.string());
  for (int check = 0; check < kStabilityChecks; ++check) {
    const auto before = file_state(path);
    exponential_backoff(check);
    const auto after = file_state(path);
    if (before == after) {
      log_window(Level::Info, "File " + shown + " stabil.");
      return true;
    }
    log_window(Level::Warning, "File " + shown + " has changed in meantime " + std::to_string(check + 1) + ".");
  }
  log_window(Level::Error,
             "File " + shown + " is not stabil after " + std::to_string(kStabilityChecks) + " attempts.");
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
std::unique_ptr<http::Pool> open_upload_pool() { return std::make_unique<http::Pool>(http::Options::storage(1)); }

http::Request storage_put(const std::string& url, std::string bytes) {
  const std::string length = std::to_string(bytes.size());
  return http::put_bytes(url, std::move(bytes), {{"Content-Type", kOctetStream}, {"Content-Length", length}});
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

// Opens a file for reading; a folder or device at `path` counts as a file that cannot be opened
// (a stream on a folder opens, but claims an endless size).
std::ifstream open_regular_file(const fs::path& path) {
  if (!fs::is_regular_file(path)) throw UploadError("not a regular file: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UploadError("cannot open file " + path.string());
  return in;
}

// Reads the whole file into one buffer of its size (the upload holds it until the PUT ends,
// so it is never copied or grown by doubling). False when the read failed after the file was
// opened, a file that shrank while read included.
bool read_all(std::ifstream& in, std::string& out) {
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  in.seekg(0);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), size) || in.gcount() != size) return false;
  char tail[65536];  // bytes appended since the size was taken
  while (in.read(tail, sizeof tail) || in.gcount() > 0) bytes.append(tail, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return false;
  out = std::move(bytes);
  return true;
}

}  // namespace

std::string async_getUploadURL(http::Pool& pool, const std::string& folderUuid, const std::string& apiKey,
                               const std::vector<std::string>& val, const std::string& timestamp,
                               std::uintmax_t size) {
  try {
    json body;
    body["folderUuid"] = folderUuid;
    body["size"] = size;
    body["originalTimestamp"] = "0";
    body["description"] = timestamp;
    body["filename"] = last_segment(val);
    body["contentType"] = kOctetStream;
    auto req = http::post_json(shared.baseUrl + "/v1/document/async-upload", body, service_header(apiKey));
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

int async_PUT_toInfrakit(const fs::path& path, const std::string& folderUuid, const std::string& apiKey,
                         const std::vector<std::string>& val) {
  const std::string shown = printable(path.string());
  const auto hed = service_header(apiKey);
  std::unique_ptr<http::Pool> pool;

  for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
    try {
      if (!ensure_file_stability(path)) {
        log_window(Level::Error, "The file is being edited by another process - uploading has stopped!");
        return -1;
      }
      if (!pool) pool = open_upload_pool();

      // The bytes sent must be the bytes of one version of the file: the modification time
      // before and after the read must agree.
      const std::int64_t t0 = async_modify_date(path).get();
      std::ifstream in = open_regular_file(path);
      std::string bytes;
      std::int64_t t1 = 0;
      try {
        if (!read_all(in, bytes)) throw UploadError("read failed");
        t1 = async_modify_date(path).get();
      } catch (const std::exception&) {
        log_window(Level::Error, "Error loading file from: " + shown);
        return -1;
      }
      if (t0 != t1) {
        log_window(Level::Error, "File " + shown + " has changed while loading!");
        return -1;
      }
      const std::uintmax_t size = bytes.size();

      const std::string ticket_text = async_getUploadURL(*pool, folderUuid, apiKey, val, std::to_string(t1), size);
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

      if (document_state(get_document_info_async(*pool, shared.baseUrl, uuid, hed)) != kStatePendingUpload) {
        log_window(Level::Error, "Getting upload url error!");
        log_window(Level::Error, ticket["document"].dump(-1, ' ', false, json::error_handler_t::replace));
        continue;
      }
      log_window(Level::Info, "Get upload url successful");
      log_window(Level::Info, "Uploading file to Infrakit...");

      const auto put = pool->perform(storage_put(uploadUrl, std::move(bytes)));
      if (put.status != 200) {
        log_window(Level::Error, "response status_code: " + std::to_string(put.status));
        log_window(Level::Error,
                   "The response from the AWS server was not successful. Attempt: " + std::to_string(attempt + 1));
        continue;
      }

      bool done = false;
      for (int poll = 0; poll < kProcessingPolls && !done; ++poll) {
        clock().sleep(kProcessingPollWait);
        const json info = get_document_info_async(*pool, shared.baseUrl, uuid, hed);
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

std::string getUploadURL_Image(const std::string& folderUuid, const std::string& apiKey,
                               const std::vector<std::string>& val, const std::string& /*timestamp*/,
                               std::uintmax_t size) {
  auto req = http::post(shared.baseUrl + "/v1/image/async-upload", service_header(apiKey));
  req.query = {{"folderUuid", folderUuid},
               {"size", std::to_string(size)},
               {"filename", last_segment(val)},
               {"contentType", kOctetStream}};
  req.timeouts = kServiceCallTimeouts;
  return http::request(req).body;
}

int async_PUT_IMG_toInfrakit(const fs::path& path, const std::string& folderUuid, const std::string& apiKey,
                             const std::vector<std::string>& val) {
  const std::string shown = printable(path.string());
  try {
    // An image still being written must not go up half done: the same wait as a document's,
    // then the single try.
    if (!ensure_file_stability(path)) {
      log_window(Level::Error, "The file is being edited by another process - uploading has stopped!");
      return -1;
    }
    const std::uintmax_t size = getSize(path);
    const std::int64_t mtime = modify_date(path);
    auto ticket_text = std::async(std::launch::async, getUploadURL_Image, folderUuid, apiKey, val,
                                  std::to_string(mtime), size)
                           .get();
    const json ticket = http::parse_json(ticket_text, "image upload ticket");
    if (!ticket.is_object() || !ticket.contains("uploadUrl") || !ticket["uploadUrl"].is_string())
      throw UploadError("image upload ticket without \"uploadUrl\"");
    const std::string uploadUrl = ticket["uploadUrl"].get<std::string>();

    std::ifstream in = open_regular_file(path);
    std::string bytes;
    if (!read_all(in, bytes)) throw UploadError("cannot read file " + shown);
    // The length announced is the size taken first; a file that changed size since then is
    // refused rather than sent with a length that does not match its bytes.
    if (bytes.size() != size)
      throw UploadError("file size changed from " + std::to_string(size) + " to " + std::to_string(bytes.size()) +
                        " bytes while reading");

    log_window(Level::Info, "Uploading image to Infrakit: " + shown);
    http::Pool pool(http::Options::storage(1));
    const auto put = pool.perform(storage_put(uploadUrl, std::move(bytes)));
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
