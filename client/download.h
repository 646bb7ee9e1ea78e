// Document download: the service hands out a storage address for a document
// (POST /v1/document/{uuid}/async-download), and the bytes are then read from that address
// without the service header.
//
// Both forms stream the body to a temporary file in the target folder (agent_temp_name()) and
// rename it over the target after the last byte: a failed transfer never leaves a truncated
// file, and an existing file stays untouched until a complete new one replaces it. The storage
// status is checked before any file is created, and a download is complete only when its
// bytes number exactly the record's "filesize": a body that ends early, however well framed,
// is a failed download. An update's modification time is set before the rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/http.h"

namespace zarvo {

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
void download_file(const nlohmann::ordered_json& item, const std::filesystem::path& root, const http::Headers& hed,
                   std::int64_t modification_time, bool isUpdate);

// One task of the download phase. The address request goes through `pool` (the phase's
// service pool, bounded); the storage GET through a pool of its own without any default
// header, opened and closed here. The file is `path` / make_windows_safe("name"). When
// `isUpdate`, its modification time becomes `timestamp` (set before the file is renamed into
// place). A record that is not is_complete_document() is not downloaded. Never throws: every
// failure is logged as two ERROR lines ("Network error while downloading {name}" for a
// failure of the HTTP client, "Unexpected error while downloading file: {name}" otherwise).
// Returns true when the file is in place, false after a logged failure. Any thread.
bool download_file_async(http::Pool& pool, const nlohmann::ordered_json& item, const std::filesystem::path& path,
                         const http::Headers& hed, std::int64_t timestamp, bool isUpdate);

}  // namespace zarvo
