// Document download: the service hands out a storage address for a document
// (POST /v1/document/{uuid}/async-download), and the bytes are then read from that address
// without the service header.
//
// Both forms stream the body to a temporary file in the target folder (agent_temp_name()) and
// rename it over the target after the last byte: a failed transfer never leaves a truncated
// file, and an existing file stays untouched until a complete new one replaces it. The storage
// status is checked before any file is created, and a download is complete only when its
// bytes number exactly the record's "filesize": a body that ends early, however well framed,
// is a failed download. An update's modification time is set before the rename. A document
// larger than kResumableSize keeps the bytes of a cut transfer for its next attempt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/http.h"

namespace zarvo {

// Documents larger than this continue a cut transfer at their next attempt: the bytes that
// arrived stay in an unfinished file beside the target, with a small record of the document
// version they belong to, and the next download asks only for the rest. The bytes are
// continued only when the document's uuid, "timestamp" and "filesize" are those of the record,
// the storage named a strong ETag for them, and it answers the range request (If-Range with
// that ETag) with exactly the rest under the same ETag; otherwise the download starts from
// zero. Without a strong ETag nothing of a cut transfer is kept. Two versions' bytes are never
// joined.
inline constexpr std::uint64_t kResumableSize = 8 * 1024 * 1024;

// The document version that an unfinished file holds.
struct PartialVersion {
  std::string uuid;
  std::string timestamp;
  std::uint64_t filesize = 0;
  std::string name;       // the local file name it becomes
  std::string validator;  // the storage's ETag of the answer that began it; may be empty
  std::string file;       // the name of the unfinished file (of the agent's temporary shape)
};

// The unfinished file of a download and its record, beside the target. Both have random names
// of the agent's temporary shape (is_agent_temp_name()), so the scans leave them out and no
// other program can know them in advance; the record names the file and the local name it
// becomes, which is how the next attempt finds them.
struct PartialFiles {
  std::filesystem::path data;
  std::filesystem::path record;
};
// Two fresh names in `folder`; nothing is created.
PartialFiles new_partial_files(const std::filesystem::path& folder);
// The pair an earlier attempt at `local_name` left in `folder`: the first record of that local
// name whose file is there. Entries that are links or anything but regular files are passed
// over with a WARNING, never read or followed. Nothing when there is none. Never throws.
std::optional<PartialFiles> find_partial(const std::filesystem::path& folder, const std::string& local_name);

std::string partial_version_text(const PartialVersion& version);
// Nothing for a text that is not a whole record.
std::optional<PartialVersion> parse_partial_version(const std::string& text);

// The byte a download of `document` into `local_name` continues from: `kept_bytes` when the
// kept file is of that very version (uuid, "timestamp", "filesize" and local name as
// recorded), its record holds a strong ETag (http::is_strong_etag), the document is larger
// than kResumableSize and 0 < kept_bytes < its size; 0
// (start from the first byte) in every other case. Pure: no I/O.
std::uint64_t resume_offset(const std::optional<PartialVersion>& kept, std::uint64_t kept_bytes,
                            const nlohmann::ordered_json& document, const std::string& local_name);

// For the removal of an earlier run's unfinished files: true when `file` is an unfinished
// download or its record that a later attempt may continue (the pair is whole, the record
// names that file, and the file was written within `max_age_days`, the setting
// ZARVO_PARTIAL_MAX_AGE_DAYS). Never throws.
bool is_resumable_partial(const std::filesystem::path& file, double max_age_days);

// The record's "filesize" when it is a whole number of zero or more.
std::optional<std::uint64_t> document_size(const nlohmann::ordered_json& record);

// True when `record` names a document whose bytes the cloud holds whole, so that it may be
// downloaded and taken as the cloud copy of a local file: its "filesize" is a whole number,
// it is not waiting for the bytes of its upload ticket ("state" "PENDING_UPLOAD"), and it is
// not an empty document whose processing is unfinished or failed (any "state" but
// "AVAILABLE" or "PARSING_SUCCESS" with "filesize" 0). A record without "state" is judged by
// its size alone. Pure: no I/O.
bool is_complete_document(const nlohmann::ordered_json& record);

// `filename` with each of < > : " / \ | ? * replaced by "_"; nothing else changes.
std::string make_windows_safe(const std::string& filename);

// Blocking download of document record `item` ("uuid", "name") into root / "name", the
// name unchanged. When `isUpdate`, the file's modification time becomes
// `modification_time` (seconds since the epoch). Logs nothing; every failure is thrown:
// http::Error for the two calls (a status of 400 or above included), http::BodyError for an
// answer without "downloadUrl", std::invalid_argument for a name that cannot be a file name
// (empty, ".", "..", a separator or a NUL byte), std::filesystem::filesystem_error for the disk.
// A body of another size than the record's "filesize" is an http::TransportError.
void download_file(const http::Config& net, const std::string& baseUrl, const nlohmann::ordered_json& item,
                   const std::filesystem::path& root, const http::Headers& hed, std::int64_t modification_time,
                   bool isUpdate);

// One task of the download phase. The address request goes through `pool` (the phase's
// service pool, bounded); the storage GET through pool.storage(), whose connections carry no
// default header and stay open for the phase's next transfers. The file is `path` / make_windows_safe("name"). When
// `isUpdate`, its modification time becomes `timestamp` (set before the file is renamed into
// place). A record that is not is_complete_document() is not downloaded. Never throws: every
// failure is logged as two ERROR lines ("Network error while downloading {name}" for a
// failure of the HTTP client, "Unexpected error while downloading file: {name}" otherwise).
// Returns true when the file is in place, false after a logged failure. Any thread.
//
// With `check`, the file takes the place of what stands at the target through place_file():
// `check->seen` is what the decision saw there, and `check->placement` tells afterwards where
// the replaced file went and whether it was the one seen. A target that another program holds
// open is a WARNING "download: … is open in another program: it is replaced at a later pass"
// and false.
struct ReplaceCheck {
  std::optional<FileStamp> seen;
  Placement placement;
};
bool download_file_async(http::Pool& pool, const std::string& baseUrl, const nlohmann::ordered_json& item,
                         const std::filesystem::path& path, const http::Headers& hed, std::int64_t timestamp,
                         bool isUpdate, ReplaceCheck* check = nullptr);

}  // namespace zarvo
