// Document and image upload to the service, and the small file reads the sync engine
// shares (modification time, size).
//
// A document reaches the service in three moves: an upload ticket is asked for (a storage
// address plus the new document's record), the bytes are sent with PUT to the storage
// address, and the service's processing is polled until the document is usable.
//
// Shape of the "async" calls. The upload phase runs one task per file on its own bounded
// worker pool; every function here is a blocking call that such a task runs on its worker
// thread, and is safe to run on many workers at once (no shared mutable state; each upload
// opens its own connection pool). A wait inside one upload (stability back-off, processing
// poll) blocks only its own worker, so the other uploads go on; with a StabilityWatch
// (client/stability.h) an upload waits at most the first back-off for a file that keeps
// changing, and the rest of the check outlasts it. async_modify_date() is the one
// call that returns a future: it reads on a thread of its own. Every pause goes through
// clock(), so tests run the back-offs and polls at no cost.
//
// Results follow the service contract: a document upload returns 200 when done and -1 when it
// failed or was given up; an image upload returns the PUT's status or -1. Neither lets a
// failure escape: every failure is logged and turned into the result.
//
// Time-outs (none are fixed by the service contract; these keep a stuck connection from
// holding up the phase for ever):
//   ticket and info calls: connect 15 s, whole call 60 s;
//   PUT to the storage address: the storage limits of http::limits() (connect 15 s, dropped
//   when slower than 1024 bytes/s for 60 s; no limit on the total, so large files over slow
//   links still go).
//
// Addresses: an upload address that is not https:// (see http::check_address) fails the
// attempt before any byte leaves.
//
// Trust: a document upload's pool, and the pool of an image PUT, trust what the concurrent
// phases trust (system store, "AmazonRootCA1.pem", "amazon_cert.pem" of the working folder);
// the image ticket is a blocking call with the agent's own CA bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/http.h"
#include "client/stability.h"
#include "platform/clock.h"

namespace zarvo {

namespace http {
class Pool;
}

// Document states the upload tells apart; every other state means "not yet".
inline constexpr const char* kStatePendingUpload = "PENDING_UPLOAD";
inline constexpr const char* kStateParsingSuccess = "PARSING_SUCCESS";
inline constexpr const char* kStateAvailable = "AVAILABLE";

inline constexpr int kUploadAttempts = 5;
inline constexpr int kStabilityChecks = 5;
inline constexpr int kProcessingPolls = 10;
inline constexpr double kProcessingPollWait = 2.0;  // seconds before each poll

// The file's last modification time in whole seconds since the epoch, cut toward zero (a
// fraction of a second is dropped, never rounded). Throws std::filesystem::filesystem_error
// when the file cannot be read (missing, no access).
std::int64_t modify_date(const std::filesystem::path& path);

// modify_date() read on a thread of its own; the future carries its value or its error.
std::future<std::int64_t> async_modify_date(const std::filesystem::path& path);

// The file's size in bytes from the file system. Throws std::filesystem::filesystem_error.
std::uintmax_t getSize(const std::filesystem::path& path);

// The back-off of attempt `attempt` (0 based): min(2^attempt, max_wait) seconds (max_wait 10:
// 1, 2, 4, 8, 10 s). Logs INFO "Waiting {wait} sec. (attempt {attempt + 1})" to the log file
// only, then sleeps the calling thread through clock().
double backoff_seconds(int attempt, double max_wait = kStabilityMaxWait);
void exponential_backoff(int attempt, Clock& clock, double max_wait = kStabilityMaxWait);

// True as soon as the file's size and modification time (to the file system's precision, so
// that writes within one second count) stay the same over one back-off wait, within five
// checks (waits 1, 2, 4, 8, 10 s); false after five changing checks, with ERROR "File {path} is
// not stabil after 5 attempts.". Throws like modify_date() when the file cannot be read. (The
// upload phase runs the check through a StabilityWatch, client/stability.h, instead.)
bool ensure_file_stability(const std::filesystem::path& path, Clock& clock, double max_wait = kStabilityMaxWait);

// Where the uploads of a phase go and how they wait: the clients' configuration, the service
// address and the clock of every pause; how a file is found settled before it is read: through
// `watch` (a file still changing is tried again at the next pass), else by the stability check
// in the upload; `own_copy`: the file is a snapshot of the agent's own, which nothing else
// writes, and goes without a check.
struct UploadTarget {
  const http::Config& net;
  const std::string& baseUrl;
  Clock& clock;
  StabilityWatch* watch = nullptr;
  double stability_max_wait = kStabilityMaxWait;
  bool own_copy = false;
  // The name of the cloud document this upload is a new version of, as the cloud spells it.
  // Empty for a new document: the file's own name then goes up in its NFC form. The PC's
  // spelling of a document's file may differ from the cloud's by the safe form, letter case or
  // Unicode form; a new version under that spelling would be another document.
  std::string cloud_name = {};
};

// Asks for a document's upload ticket: POST {baseUrl}/v1/document/async-upload with the service
// header and the JSON body folderUuid, size, originalTimestamp "0", description (`timestamp`),
// filename (`filename`, or the last segment of `val` in its NFC form when that is empty), contentType. Returns the answer's body text on status 200.
// Any other status, or no answer at all, is logged and gives the text of a JSON object
// {"error": description} (never holding "uploadUrl"); nothing is thrown for either.
std::string async_getUploadURL(http::Pool& pool, const std::string& baseUrl, const std::string& folderUuid, const std::string& apiKey,
                               const std::vector<std::string>& val, const std::string& timestamp,
                               std::uintmax_t size, const std::string& filename = "");

// The document info of `uuid_doc`: GET {baseUrl}/v1/document/{uuid_doc} with `hed`. Status 200
// gives the parsed body (a body that is not JSON throws http::BodyError); any other
// status is logged and gives {"document": {"state": "ERROR"}}. A failure before an answer is
// thrown (http::TransportError).
nlohmann::ordered_json get_document_info_async(http::Pool& pool, const std::string& baseUrl,
                                               const std::string& uuid_doc,
                                               const std::map<std::string, std::string>& hed);

// Uploads the document at `path` into the cloud folder `folderUuid` (file name: the last
// segment of `val`), up to five attempts of: stability check, the file's size and time,
// ticket, state check, PUT, the size and time again, ten processing polls. Returns 200 or -1;
// never throws. A file that is not settled ends the upload at once with -1, before any call to
// the service: without a watch after ERROR "The file is being edited by another process -
// uploading has stopped! It is tried again at the next pass."; with one, the watch logs (see
// StabilityWatch::check()).
//
// The PUT streams the file from disk as it sends (memory does not grow with the file) and
// sends exactly the size the ticket announced. A file whose size or modification time (to
// the file system's precision) differ after the PUT from what they were before the ticket
// may have gone up as a mix of two versions: ERROR "File {path} has changed while loading!"
// and the attempt fails (the next one waits for the file to settle and asks a new ticket).
// A file that can no longer be read after the PUT: ERROR "Error loading file from: {path}"
// and -1 at once.
int async_PUT_toInfrakit(const UploadTarget& to, const std::filesystem::path& path, const std::string& folderUuid,
                         const std::string& apiKey, const std::vector<std::string>& val);

// Asks for an image's upload ticket with a blocking call: POST {baseUrl}/v1/image/async-upload
// with the service header, an empty body and the query folderUuid, size, filename,
// contentType. `timestamp` is not sent. Returns the body text whatever the status; a failure
// before an answer is thrown (http::TransportError).
std::string getUploadURL_Image(const UploadTarget& to, const std::string& folderUuid, const std::string& apiKey,
                               const std::vector<std::string>& val, const std::string& timestamp,
                               std::uintmax_t size);

// Uploads the image at `path` in one try, after the same stability check as a document's (a
// file that does not settle is not sent: -1 and no service call, logged as for a document),
// without state checks or processing polls.
// The PUT streams the file with the size of the ticket, and the size and time are checked
// again after it as for a document: a change gives ERROR "File {path} has changed while
// loading!" and -1. Returns the PUT's status, or -1 on any failure; never throws.
int async_PUT_IMG_toInfrakit(const UploadTarget& to, const std::filesystem::path& path, const std::string& folderUuid,
                             const std::string& apiKey, const std::vector<std::string>& val);

}  // namespace zarvo
