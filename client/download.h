// Document download: the service hands out a storage address for a document
// (POST /v1/document/{uuid}/async-download), and the bytes are then read from that address
// without the service header.
//
// Both forms stream the body to a temporary file in the target folder and rename it over the
// target after the last byte: a failed transfer never leaves a truncated file, and an
// existing file stays untouched until a complete new one replaces it. The storage status is
// checked before any file is created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "client/http.h"

namespace zarvo {

// `filename` with each of < > : " / \ | ? * replaced by "_"; nothing else changes.
std::string make_windows_safe(const std::string& filename);

// Blocking download of document record `item` ("uuid", "name") into root / "name", the
// name unchanged. When `isUpdate`, the file's modification time becomes
// `modification_time` (seconds since the epoch). Logs nothing; every failure is thrown:
// http::Error for the two calls (a status of 400 or above included), http::BodyError for an
// answer without "downloadUrl", std::invalid_argument for a name that cannot be a file name
// (empty, ".", "..", a separator or a NUL byte), std::filesystem::filesystem_error for the disk.
void download_file(const nlohmann::ordered_json& item, const std::filesystem::path& root, const http::Headers& hed,
                   std::int64_t modification_time, bool isUpdate);

// One task of the download phase. The address request goes through `pool` (the phase's
// service pool, bounded); the storage GET through a pool of its own without any default
// header, opened and closed here. The file is `path` / make_windows_safe("name"). When
// `isUpdate`, its modification time becomes `timestamp` afterwards. Never throws: every
// failure is logged as two ERROR lines ("Network error while downloading {name}" for a
// failure of the HTTP client, "Unexpected error while downloading file: {name}" otherwise).
// Returns true when the file is in place, false after a logged failure. Any thread.
bool download_file_async(http::Pool& pool, const nlohmann::ordered_json& item, const std::filesystem::path& path,
                         const http::Headers& hed, std::int64_t timestamp, bool isUpdate);

}  // namespace zarvo
