// As-built logpoints: the points and lines that the machine-control software records in a
// PointsAndLines.xml become logpoints on the service, each sent once.
//
// An item counts as done once the service has confirmed it: a 200 with "status" true, or a
// 409 (the service holds it already). Every item of the file that is not done is sent, in
// file order, whatever its ID and whatever was sent after it; a failed one is simply tried
// again at the next call.
//
// Per cloud folder two state files in the working folder remember what is done:
//   "logpointID.txt"      one line "folder-uuid;point-id;line-id;local-xml-path": the point and
//                         line watermarks, the highest IDs such that they and every lower ID
//                         of the file are done;
//   "logpoint_confirmed"  JSON: the IDs above the watermarks that are done already (and, for
//                         lines not done as a whole, their confirmed vertices), so that a
//                         point held back by one failed point below it is not posted again.
// Both are replaced whole, at the end of a call, and only when they change. Everything is
// keyed by the folder uuid the caller passes; nothing is looked up by folder name.
//
// Everything here runs on the sync driver thread, one blocking request at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/http.h"
#include "settings/settings.h"

namespace zarvo {

inline constexpr const char* kLogpointStateFile = "logpointID.txt";
inline constexpr const char* kLogpointConfirmedFile = "logpoint_confirmed";
// Time-out of one logpoint request, in seconds.
inline constexpr double kLogpointTimeout = 30;

// workdir / kLogpointStateFile, workdir / kLogpointConfirmedFile.
std::filesystem::path logpoint_state_file(const std::filesystem::path& workdir);
std::filesystem::path logpoint_confirmed_file(const std::filesystem::path& workdir);

// ---- Which items go to the service (pure) ----

// An ID is pending (still to be sent) when it lies above the watermark and is not among the
// IDs above the watermark that the service has confirmed.
bool logpoint_pending(std::int64_t id, std::int64_t watermark, const std::set<std::int64_t>& confirmed);

// The IDs of `file_ids` (in file order) that are to be sent, each once.
std::vector<std::int64_t> logpoints_to_send(const std::vector<std::int64_t>& file_ids, std::int64_t watermark,
                                            const std::set<std::int64_t>& confirmed);

// The watermark after a call: the highest ID W, not below `watermark`, such that W and every
// ID of the file up to W are at or below `watermark` or in `confirmed`. An ID of the file
// that is not confirmed holds the watermark below it, however many higher IDs went through.
std::int64_t advanced_watermark(const std::vector<std::int64_t>& file_ids, std::int64_t watermark,
                                const std::set<std::int64_t>& confirmed);

// What the service confirmed above the watermarks of one folder.
struct ConfirmedAbove {
  std::set<std::int64_t> points;
  std::set<std::int64_t> lines;
  // Confirmed vertices (by position) of lines not yet confirmed as a whole.
  std::map<std::int64_t, std::set<std::int64_t>> line_vertices;

  bool empty() const { return points.empty() && lines.empty() && line_vertices.empty(); }
  bool operator==(const ConfirmedAbove&) const = default;
};

// `confirmed` without what the watermarks cover now: IDs at or below them, and the vertices
// of lines at or below the line watermark or confirmed as a whole.
ConfirmedAbove confirmed_above(ConfirmedAbove confirmed, std::int64_t point_watermark, std::int64_t line_watermark);

// ---- The state files ----

// The folder's entry of the confirmed-IDs file; empty when the file or the entry is missing,
// and, with an ERROR line, when the file cannot be read or parsed (the items are then sent
// again, and the service's 409 confirms them).
ConfirmedAbove read_confirmed(const std::filesystem::path& file_path, const std::string& folder_uuid);

// Replaces the folder's entry (an empty one removes it) and keeps the others. The file is
// replaced whole; an unreadable or unparsable old file is replaced by one that holds only
// this folder's entry. Logs failures; never throws.
void write_confirmed(const std::filesystem::path& file_path, const std::string& folder_uuid,
                     const ConfirmedAbove& confirmed);

// Sends the points and lines of the PointsAndLines.xml at `path` that are not done yet as
// logpoints of project `project_uuid` in the cloud folder `folder_uuid` (the folder at the
// file's own path; its uuid alone selects the state lines), with the equipment of each
// item's DeviceInfo taken from `Equipment` (the project's equipment list) and the trade
// `gewerk` (the name of the file's folder) in every line code. Logs what it does; never
// throws: a file that is missing or not well-formed, or an empty folder uuid, is one ERROR
// line, and the state files are left alone. The state files live in the settings' working
// folder; the logpoints go to the settings' service address.
void sbuildPoints(const Settings& settings, const http::Config& net, const std::string& path, const std::string& apikey, const std::string& project_uuid,
                  const std::string& folder_uuid, const nlohmann::ordered_json& Equipment, const std::string& gewerk);

// Sends what an archived copy of that file (`copy_path`, kept when the file was replaced or
// deleted) holds that is not done yet, under the same folder's state, whose line keeps
// naming `path`: a point the machine recorded is sent even when its file was replaced by
// another copy before the point went out. A copy holding nothing pending is passed over
// without a log line. Never throws.
void sbuildArchivedPoints(const Settings& settings, const http::Config& net, const std::string& copy_path,
                          const std::string& path, const std::string& apikey, const std::string& project_uuid,
                          const std::string& folder_uuid, const nlohmann::ordered_json& Equipment,
                          const std::string& gewerk);

// The watermarks (lastUploadId, lastUploadIdLine) of `folder_uuid`: the first line
// whose first field is the folder's uuid. (0, 0), with a log line, when the file is missing,
// unreadable or that line is malformed; (0, 0) silently when no line is the folder's.
std::pair<std::int64_t, std::int64_t> read_last_ids(const std::filesystem::path& file_path,
                                                    const std::string& folder_uuid);

// Replaces the folder's line (or appends one) with the two watermarks and `source_xml_path`; every
// other line stays as it was, in order. The file is replaced whole through a temporary file,
// so a reader sees the old or the new content, never a part. Logs the outcome; true when the
// file holds the new line. Never throws.
bool write_last_ids(const std::filesystem::path& file_path, const std::string& folder_uuid, std::int64_t point_id,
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
LogpointResult _upload_single_logpoint(const http::Config& net, const std::string& api_url, const http::Headers& headers,
                                       const http::Params& payload, const std::string& item_description);

}  // namespace zarvo
