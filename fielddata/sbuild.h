// As-built logpoints: the points and lines that the machine-control software records in a
// PointsAndLines.xml become logpoints on the service, each sent once.
//
// Per cloud folder the state file "logpointID.txt" in the working folder keeps the highest
// point ID and line ID sent (one line "folder-uuid;point-id;line-id;local-xml-path").
// A point or line is sent only when its ID lies above the running watermark, and every
// success or conflict raises the watermark to that ID; the watermarks reach the file once,
// at the end of a call, and only when one of them grew. A conflict counts as sent: the
// service holds that logpoint already.
//
// Everything here runs on the sync driver thread, one blocking request at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/http.h"

namespace zarvo {

inline constexpr const char* kLogpointStateFile = "logpointID.txt";
// Time-out of one logpoint request, in seconds.
inline constexpr double kLogpointTimeout = 30;

// shared.workdir / kLogpointStateFile.
std::filesystem::path logpoint_state_file();

// Sends the new points and lines of the PointsAndLines.xml at `path` as logpoints of
// project `project_uuid` in the cloud folder `folder_uuid`, with the equipment of each
// item's DeviceInfo taken from `Equipment` (the project's equipment list) and the trade
// `gewerk` (the name of the file's folder) in every line code. Logs what it does; never
// throws: a file that is missing or not well-formed is one ERROR line, and logpointID.txt
// is left alone.
void sbuildPoints(const std::string& path, const std::string& apikey, const std::string& project_uuid,
                  const std::string& folder_uuid, const nlohmann::ordered_json& Equipment, const std::string& gewerk);

// (lastUploadId, lastUploadIdLine) of `folder_uuid` from the state file: the first line
// whose first field is the folder's uuid. (0, 0), with a log line, when the file is missing,
// unreadable or that line is malformed; (0, 0) silently when no line is the folder's.
std::pair<std::int64_t, std::int64_t> read_last_ids(const std::filesystem::path& file_path,
                                                    const std::string& folder_uuid);

// Replaces the folder's line (or appends one) with the two IDs and `source_xml_path`; every
// other line stays as it was, in order. The file is replaced whole through a temporary file,
// so a reader sees the old or the new content, never a part. Logs the outcome; never throws.
void write_last_ids(const std::filesystem::path& file_path, const std::string& folder_uuid, std::int64_t point_id,
                    std::int64_t line_id, const std::string& source_xml_path);

// The device name of a DeviceInfo text, as a list of at most one name:
//   "Rovername: R10 GNSS" -> {"R10"}   (a rover or a user's text: the second word after ":")
//   "Excavator 2:abc"     -> {"Excavator 2"}, "Bagger1" -> {"Bagger1"}
//   "Rovername"           -> {}        (no second piece)
// Throws std::runtime_error when the second piece has no second word ("Rovername:R10").
std::vector<std::string> device_of(const std::string& info);

// (logpoint type, equipment uuid) of the device named by `device` (a one-element list): the
// first equipment record of that "name"; type "VEHICLE" for an "EXCAVATOR", "ROVER" for any
// other type, both empty when nothing usable is found (with a WARNING).
std::pair<std::string, std::string> getEquipmentType(const nlohmann::ordered_json& Equipment,
                                                     const std::vector<std::string>& device);

enum class LogpointResult { Success, Conflict, Error };

// Posts one logpoint form `payload` to `api_url` with `headers` (30 s time-out) and tells
// the answer apart: status 200 with "status" true is Success; status 409, or "errorCode" 409
// in a JSON answer, is Conflict; everything else (an answer that is not JSON included) is
// Error, logged with `item_description`. Never throws. The form with a client reuses its
// connection across calls.
LogpointResult _upload_single_logpoint(http::Client& client, const std::string& api_url, const http::Headers& headers,
                                       const http::Params& payload, const std::string& item_description);
LogpointResult _upload_single_logpoint(const std::string& api_url, const http::Headers& headers,
                                       const http::Params& payload, const std::string& item_description);

}  // namespace zarvo
