/*
 * Posts the points and line vertices of a project's XML file to the service's logpoint address and
 * remembers what was confirmed, so that a later call sends just the rest. Two files in the work
 * directory hold that memory, both keyed by folder uuid: a text file with a point and a line
 * watermark, and a JSON file with IDs confirmed above them. send_file loads both, runs the points
 * pass and then the lines pass over one shared Context, and saves the watermarks before the
 * confirmed IDs. A fault in one item is logged and the pass goes on with the next.
 */
#include "fielddata/sbuild.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <pugixml.hpp>

#include "client/records.h"
#include "platform/replace_file.h"
#include "platform/long_fs.h"
#include "log/logger.h"

namespace zarvo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// A value of the XML file that is not what it must be (an ID that is not a whole number).
class DataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text of nothing but white space gives an empty string. Past that test at least one other
// character exists, so find_last_not_of cannot fail.
std::string strip(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The result has at least one piece, even for empty input, and empty pieces are kept: "a;;b" gives
// "a", "" and "b". Callers take element 0 without a size check because of this.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return out;
    at = next + 1;
  }
}

// A whole number in decimal, with an optional sign and surrounding white space.
std::int64_t whole_number(const std::string& text) {
  const std::string t = strip(text);
  // Index of the first digit: 1 after a sign, otherwise 0. A lone "+" or "-" and an empty text
  // fail the size test on the next line.
  std::size_t digits = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  bool ok = t.size() > digits;
  for (std::size_t i = digits; ok && i < t.size(); ++i) ok = t[i] >= '0' && t[i] <= '9';
  if (ok) {
    // strtoll reports an out-of-range number through errno alone and leaves errno untouched on
    // success, so an old ERANGE would reject a good number. A value beyond 64 bits falls through
    // to the throw.
    errno = 0;
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno != ERANGE) return v;
  }
  throw DataError("not a whole number: '" + text + "'");
}

// The text of the first element at `xpath` below `node`, or nothing when there is no such
// element or it has no text.
std::optional<std::string> text_at(const pugi::xml_node& node, const char* xpath) {
  // The text is returned untrimmed. send_file parses with parse_ws_pcdata, so an element holding
  // just blanks counts as having text; whole_number strips its input itself.
  const pugi::xml_node n = node.select_node(xpath).node();
  if (!n) return std::nullopt;
  const pugi::xml_text t = n.text();
  if (t.empty()) return std::nullopt;
  return std::string(t.get());
}

std::string as_xml(const pugi::xml_node& node) {
  std::ostringstream out;
  // format_raw adds no indentation or line breaks of its own to the item quoted in an error log.
  node.print(out, "", pugi::format_raw);
  return out.str();
}

// dump throws on text that is not valid UTF-8. The upload calls this inside its outer try before
// posting, so such a payload ends as an Error and nothing is sent.
std::string show(const http::Params& payload) {
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : payload) o[k] = v;
  return o.dump();
}

// Meant for results that count as confirmed. Both callers leave on Error first, because an Error
// would be worded as a conflict here.
const char* status_word(LogpointResult r) { return r == LogpointResult::Success ? "Uploaded" : "Already Exists (Conflict)"; }

// The type is tested first because get throws on a non-number; an errorCode given as the string
// "409" does not match.
bool equals_409(const ordered_json& v) { return v.is_number_integer() && v.get<long long>() == 409; }

// A state line that would break the one-line-per-folder format of the file.
bool fits_one_field(const std::string& s, bool allow_separator) {
  // The separator is allowed for the path alone: it is the last field of a state line, and
  // read_ids takes everything after the third ";" as the path. A ";" in the uuid would shift the
  // fields behind it.
  return s.find_first_of(allow_separator ? "\r\n" : ";\r\n") == std::string::npos;
}

// What the service needs to know about the device that measured a point. With either the type or
// the uuid missing, the caller logs an error and leaves the point unsent, so that it is tried
// again at a later call.
struct Equip {
  std::string name;
  std::string type;
  std::string uuid;
  bool usable() const { return !type.empty() && !uuid.empty(); }
};

// The equipment of a DeviceInfo text. A text that yields no device name logs the WARNING of
// getEquipmentType() and then fails like any other unexpected fault of the item.
Equip equipment_of(const ordered_json& Equipment, const std::string& info) {
  const std::vector<std::string> device = device_of(info);
  Equip e;
  std::tie(e.type, e.uuid) = getEquipmentType(Equipment, device);
  // Must stand before front(), which is undefined on an empty vector.
  if (device.empty()) throw std::runtime_error("no device name in DeviceInfo '" + info + "'");
  e.name = device.front();
  return e;
}

// advanced_watermark() over IDs already in ascending order.
std::int64_t advance_over(const std::vector<std::int64_t>& ascending, std::int64_t watermark,
                          const std::set<std::int64_t>& confirmed) {
  // Walks up the file's IDs from the first one above the watermark and stops at the first
  // unconfirmed one. With IDs 3, 5, 6, 9, watermark 3 and 5 and 9 confirmed, the result is 5: 6
  // blocks the way, and 9 has to be remembered separately. Gaps in the numbering do not block,
  // since just IDs present in the file are looked at. With nothing above the watermark, the
  // watermark itself comes back.
  std::int64_t w = watermark;
  for (auto it = std::upper_bound(ascending.begin(), ascending.end(), watermark);
       it != ascending.end() && confirmed.count(*it); ++it)
    w = *it;
  return w;
}

// The state of one send_file call, shared by both passes. It is filled by position in send_file,
// so the order of the fields matters. Equipment is a reference and must outlive the call.
struct Context {
  http::Client client;
  std::string url;
  http::Headers headers;
  std::string project_uuid;
  std::string folder_uuid;
  std::string gewerk;
  const ordered_json& Equipment;
  const char* allow_repost;
  std::int64_t point_watermark;   // as stored: it does not move during a call
  std::int64_t line_watermark;
  std::vector<std::int64_t> line_ids;  // every line ID of the file, in file order
  // Starts as a copy of what was read from disk and grows as uploads are confirmed; send_file
  // later compares it with the original to see whether the file needs writing.
  ConfirmedAbove done;            // what the service has confirmed above the watermarks
  // The line watermark as it would be written now. It only grows during a call, so it moves
  // on from where it stands.
  std::int64_t running_line_watermark = 0;
};

// The IDs of the items at `items`, in file order; items without a readable ID are left out
// here (the passes log them).
std::vector<std::int64_t> ids_of(const pugi::xml_node& root, const char* items) {
  std::vector<std::int64_t> out;
  for (const auto& hit : root.select_nodes(items)) {
    // An unreadable ID is dropped from the list and therefore cannot hold the watermark back. The
    // catch is inside the loop so that one bad item does not lose the IDs after it. Repeated IDs
    // stay in the list.
    try {
      if (const auto key = text_at(hit.node(), "key/int")) out.push_back(whole_number(*key));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// The points pass: every point that is not done yet is sent; what the service confirms goes
// into c.done.
void send_points(Context& c, const pugi::xml_node& root) {
  log_window(Level::Info, "Starting point processing (Points)");
  int processed = 0, skipped = 0, equip_error = 0, api_error = 0;
  for (const auto& hit : root.select_nodes("Points/PointEntries/item")) {
    const pugi::xml_node item = hit.node();
    try {
      const auto key = text_at(item, "key/int");
      if (!key) continue;
      const std::int64_t id = whole_number(*key);
      // done.points grows during this loop, so a second item with the same ID is skipped once the
      // first was confirmed, but is still tried if the first failed.
      if (!logpoint_pending(id, c.point_watermark, c.done.points)) {
        ++skipped;
        continue;
      }
      const auto x = text_at(item, "value/CL_zarvoPoint/zarvoPoint/X");
      const auto y = text_at(item, "value/CL_zarvoPoint/zarvoPoint/Y");
      const auto z = text_at(item, "value/CL_zarvoPoint/zarvoPoint/Z");
      const auto code = text_at(item, "value/CL_zarvoPoint/Attributes/Code");
      const auto info = text_at(item, "value/CL_zarvoPoint/Attributes/DeviceInfo");
      const auto changed = text_at(item, "value/CL_zarvoPoint/Attributes/LastChangedAt");
      const std::string ids = std::to_string(id);
      // An incomplete point is not entered in done.points. Its ID keeps the watermark below it,
      // and the point is looked at again at the next call, by which time the file may have been
      // completed.
      if (!x || !y || !z || !code || !info || !changed) {
        log_window(Level::Warning, "Point ID=" + ids + " has incomplete data in XML, skipping.");
        ++skipped;
        continue;
      }
      const Equip equip = equipment_of(c.Equipment, *info);
      if (!equip.usable()) {
        log_window(Level::Error, "Equipment error for point ID=" + ids + ", device: " + equip.name +
                                     ". Point will not be uploaded.");
        ++equip_error;
        continue;
      }
      // The axes change names here: northing "n" is the file's Y and easting "e" is its X. The
      // texts are passed on as they stand in the file, with no conversion to numbers that could
      // alter digits.
      const http::Params payload = {
          {"n", *y},          {"e", *x},          {"z", *z},
          {"pointNumber", ids}, {"type", equip.type}, {"code", *code},
          {"folderUuid", c.folder_uuid}, {"equipmentUuid", equip.uuid}, {"timestampSeconds", *changed},
          {"projectUuid", c.project_uuid}, {"allowRepostDeleted", c.allow_repost},
      };
      const std::string description = "Point ID " + ids;
      const LogpointResult r = _upload_single_logpoint(c.client, c.url, c.headers, payload, description);
      // The upload has already logged the cause. Leaving the ID out of done.points is what makes
      // the next call try it again.
      if (r == LogpointResult::Error) {
        ++api_error;
        continue;
      }
      log_window(Level::Info, std::string(status_word(r)) + ": " + description + " (N:" + *y + ", E:" + *x +
                                  ", Z:" + *z + ", Code:'" + *code + "', Equip:" + equip.uuid + ")");
      // Reached for Success and for Conflict alike: a point that the service already has is as
      // good as uploaded and must not block the watermark.
      c.done.points.insert(id);
      ++processed;
    } catch (const DataError& e) {
      log_window(Level::Error, std::string("Point data error in XML: ") + e.what() + " - Item: " + as_xml(item));
      ++skipped;
    } catch (const std::exception& e) {
      log_window(Level::Error, std::string("Unexpected error - point loop item: ") + e.what());
      ++skipped;
    }
  }
  log_window(Level::Info, "Points finished - Processed: " + std::to_string(processed) + ", Skipped: " +
                              std::to_string(skipped) + ", Equip Error: " + std::to_string(equip_error) +
                              ", API Error: " + std::to_string(api_error));
}

// processed and skipped count lines; success, equip_error and api_error count vertices. A line
// that was tried but not completed appears in neither of the first two.
struct LineCounters {
  int processed = 0, skipped = 0, success = 0, equip_error = 0, api_error = 0;
};

// One vertex of a line; true when it was sent. Marks `ok` false where the line must not
// count as done.
bool send_vertex(Context& c, const pugi::xml_node& vertex, std::size_t j, const std::string& ids,
                 const std::map<std::tuple<std::string, std::string, std::string>, std::string>& control,
                 LineCounters& n, bool& ok) {
  // The index counts from 0 and is also posted as pointNumber, so the first vertex of a line is
  // point "0".
  const std::string js = std::to_string(j);
  try {
    const auto x = text_at(vertex, "X");
    const auto y = text_at(vertex, "Y");
    const auto z = text_at(vertex, "Z");
    if (!x || !y || !z) {
      log_window(Level::Warning, "Point " + js + " of line " + ids + " has incomplete coordinates in Polyline.");
      ok = false;
      return false;
    }
    // A polyline vertex carries coordinates but no device; the device comes from the control point
    // with the same three coordinate texts.
    const auto match = control.find({*x, *y, *z});
    // Unlike the other failures, this one leaves `ok` alone. A line with 5 vertices of which 3
    // have a control point and are accepted is therefore done, and the 2 others are not tried
    // again.
    if (match == control.end()) {
      log_window(Level::Warning, "For point " + js + " of line " + ids +
                                     " (Polyline), no corresponding ControlPoint found by coordinates (" + *x + "," +
                                     *y + "," + *z + ").");
      return false;
    }
    const Equip equip = equipment_of(c.Equipment, match->second);
    if (!equip.usable()) {
      log_window(Level::Error, "Equipment error for point " + js + " of line " + ids + ", device: " + equip.name + ".");
      ++n.equip_error;
      ok = false;
      return false;
    }
    const std::string linecode = c.gewerk + "_" + ids;
    const http::Params payload = {
        {"n", *y},
        {"e", *x},
        {"z", *z},
        {"pointNumber", js},
        {"type", equip.type},
        {"linecode", linecode},
        {"code", "line"},
        {"folderUuid", c.folder_uuid},
        {"equipmentUuid", equip.uuid},
        {"timestampSeconds", "0"},
        {"projectUuid", c.project_uuid},
        {"allowRepostDeleted", c.allow_repost},
    };
    const std::string description = "Point " + js + " of Line " + ids;
    const LogpointResult r = _upload_single_logpoint(c.client, c.url, c.headers, payload, description);
    if (r == LogpointResult::Error) {
      ++n.api_error;
      ok = false;
      return false;
    }
    log_window(Level::Info, std::string(status_word(r)) + ": " + description + " (N:" + *y + ", E:" + *x + ", Z:" + *z +
                                ", LineCode:'" + linecode + "', Equip:" + equip.uuid + ")");
    ++n.success;
    return true;
  } catch (const std::exception& e) {
    // Also catches the throw of equipment_of for a DeviceInfo without a device name. The fault
    // costs this one vertex; the remaining vertices of the line are still tried.
    log_window(Level::Error, "  Unexpected error point " + js + " line " + ids + ": " + e.what());
    ok = false;
    return false;
  }
}

// The lines pass: every line that is not done yet is sent, vertex by vertex; vertices that
// the service confirmed at an earlier call are not sent again. A line is done when none of
// its vertices failed and at least one went through.
void send_lines(Context& c, const pugi::xml_node& root) {
  // advance_over does a binary search and needs ascending IDs, while the file may list its lines
  // in another order. A sorted copy is made once here instead of once per finished line.
  std::vector<std::int64_t> ascending = c.line_ids;
  std::sort(ascending.begin(), ascending.end());
  // Lines confirmed at earlier calls may already reach past the stored watermark. The running
  // value serves the log messages; the watermark that is saved is worked out afresh in send_file.
  c.running_line_watermark = advance_over(ascending, c.line_watermark, c.done.lines);
  const auto running = [&c] { return c.running_line_watermark; };
  log_window(Level::Info, "Starting line processing (Lines)");
  LineCounters n;
  for (const auto& hit : root.select_nodes("Lines/LineEntries/item")) {
    const pugi::xml_node item = hit.node();
    try {
      const auto key = text_at(item, "key/int");
      if (!key) continue;
      const std::int64_t id = whole_number(*key);
      if (!logpoint_pending(id, c.line_watermark, c.done.lines)) {
        ++n.skipped;
        continue;
      }
      const std::string ids = std::to_string(id);
      log_window(Level::Info, "Processing line ID: " + ids + " (Last: " + std::to_string(running()) + ")");

      // A vertex's position in this list is its identity: it is posted as pointNumber and saved in
      // line_vertices. Positions saved by an earlier call hold as long as the polyline keeps its
      // order.
      std::vector<pugi::xml_node> vertices;
      for (const auto& v : item.select_nodes("./value/CL_zarvoLine/Polyline/Point3D")) vertices.push_back(v.node());
      // Control points by their exact coordinate texts: "12.50" and "12.5" are different
      // points. A later control point at the same texts replaces an earlier one.
      std::map<std::tuple<std::string, std::string, std::string>, std::string> control;
      for (const auto& cp : item.select_nodes("./value/CL_zarvoLine/ControlPoints/PointEntries/item")) {
        try {
          const auto x = text_at(cp.node(), "value/CL_zarvoPoint/zarvoPoint/X");
          const auto y = text_at(cp.node(), "value/CL_zarvoPoint/zarvoPoint/Y");
          const auto z = text_at(cp.node(), "value/CL_zarvoPoint/zarvoPoint/Z");
          const auto info = text_at(cp.node(), "value/CL_zarvoPoint/Attributes/DeviceInfo");
          if (x && y && z && info) control[{*x, *y, *z}] = *info;
        } catch (const std::exception& e) {
          log_window(Level::Warning, "ControlPoint error line " + ids + ": " + e.what());
        }
      }

      // The line is not marked as done, so it stays pending and holds the line watermark below its
      // ID until it has vertices.
      if (vertices.empty()) {
        log_window(Level::Warning, "Line ID " + ids + " has no points in Polyline, skipping line processing.");
        ++n.skipped;
        continue;
      }
      bool ok = true;
      std::size_t sent = 0;
      std::set<std::int64_t> earlier;  // vertices confirmed at an earlier call
      // Copied, because the entry in c.done may be erased or overwritten after the loop.
      if (const auto it = c.done.line_vertices.find(id); it != c.done.line_vertices.end()) earlier = it->second;
      std::set<std::int64_t> confirmed = earlier;
      for (std::size_t j = 0; j < vertices.size(); ++j) {
        const auto position = static_cast<std::int64_t>(j);
        // The short circuit keeps a vertex confirmed earlier from being posted again, yet it
        // counts as sent. With 4 vertices, 0 and 1 confirmed earlier, 2 accepted now and 3
        // failing, `sent` is 3 and 0, 1, 2 are saved; the next call posts just vertex 3.
        if (earlier.count(position) || send_vertex(c, vertices[j], j, ids, control, n, ok)) {
          confirmed.insert(position);
          ++sent;
        }
      }

      // The second condition is needed because vertices without a control point do not clear `ok`:
      // a line where no vertex matched would otherwise count as done with nothing sent.
      if (ok && sent > 0) {
        c.done.lines.insert(id);
        // Once the whole line is confirmed, its single vertices need no record.
        c.done.line_vertices.erase(id);
        c.running_line_watermark = advance_over(ascending, c.running_line_watermark, c.done.lines);
        ++n.processed;
        log_window(Level::Info, "Line " + ids + " processed successfully. Updated current_lastUploadIdLine to " +
                                    std::to_string(running()) + ".");
      } else {
        // A line with nothing confirmed gets no entry at all, rather than an empty one.
        if (confirmed.empty())
          c.done.line_vertices.erase(id);
        else
          c.done.line_vertices[id] = confirmed;
        log_window(Level::Warning, "Line " + ids + " not fully processed (Succeeded: " + std::to_string(sent) + "/" +
                                       std::to_string(vertices.size()) + ", Flag: " + (ok ? "True" : "False") +
                                       "), current_lastUploadIdLine (" + std::to_string(running()) +
                                       ") remains unchanged.");
      }
    } catch (const DataError& e) {
      log_window(Level::Error, std::string("Line data error in XML: ") + e.what() + " - Item: " + as_xml(item));
      ++n.skipped;
    } catch (const std::exception& e) {
      log_window(Level::Error, std::string("Unexpected error - line loop item: ") + e.what());
      ++n.skipped;
    }
  }
  log_window(Level::Info, "Lines finished - Processed (ID updated): " + std::to_string(n.processed) +
                              ", Skipped: " + std::to_string(n.skipped));
  log_window(Level::Info, "Line points total - Success: " + std::to_string(n.success) + ", Equip Error: " +
                              std::to_string(n.equip_error) + ", API Error: " + std::to_string(n.api_error));
}

}  // namespace

fs::path logpoint_state_file(const fs::path& workdir) { return workdir / kLogpointStateFile; }
fs::path logpoint_confirmed_file(const fs::path& workdir) { return workdir / kLogpointConfirmedFile; }

// The one rule for what still has to be sent, used by both passes and by logpoints_to_send. With
// watermark 5 and 7 confirmed, 5 and 7 are done and 6 is pending.
bool logpoint_pending(std::int64_t id, std::int64_t watermark, const std::set<std::int64_t>& confirmed) {
  return id > watermark && !confirmed.count(id);
}

std::vector<std::int64_t> logpoints_to_send(const std::vector<std::int64_t>& file_ids, std::int64_t watermark,
                                            const std::set<std::int64_t>& confirmed) {
  std::vector<std::int64_t> out;
  std::set<std::int64_t> taken;
  // insert().second is true for the first occurrence alone, so a repeated ID is listed once. File
  // IDs 7, 6, 7 with watermark 5 give 7, 6, in file order.
  for (const std::int64_t id : file_ids)
    if (logpoint_pending(id, watermark, confirmed) && taken.insert(id).second) out.push_back(id);
  return out;
}

std::int64_t advanced_watermark(const std::vector<std::int64_t>& file_ids, std::int64_t watermark,
                                const std::set<std::int64_t>& confirmed) {
  // Works on a sorted copy because advance_over searches by halves and the IDs come in file order.
  std::vector<std::int64_t> ascending = file_ids;
  std::sort(ascending.begin(), ascending.end());
  return advance_over(ascending, watermark, confirmed);
}

// Drops what the watermarks already cover: points 4, 6, 8 with point watermark 6 leave 8. Vertex
// records go as well when their line is covered, is confirmed as a whole, or has none left. The
// argument is taken by value, so the caller's set is unchanged.
ConfirmedAbove confirmed_above(ConfirmedAbove c, std::int64_t point_watermark, std::int64_t line_watermark) {
  c.points.erase(c.points.begin(), c.points.upper_bound(point_watermark));
  c.lines.erase(c.lines.begin(), c.lines.upper_bound(line_watermark));
  for (auto it = c.line_vertices.begin(); it != c.line_vertices.end();) {
    if (it->first <= line_watermark || c.lines.count(it->first) || it->second.empty())
      it = c.line_vertices.erase(it);
    else
      ++it;
  }
  return c;
}

namespace {

// The confirmed-IDs file: {"<folder uuid>": {"points": [..], "lines": [..],
// "line_vertices": {"<line ID>": [..]}}}, every list ascending.
ordered_json confirmed_to_json(const ConfirmedAbove& c) {
  ordered_json o = ordered_json::object();
  o["points"] = c.points;
  o["lines"] = c.lines;
  ordered_json v = ordered_json::object();
  // JSON object keys are strings, so the line ID is written as text here and read back through
  // whole_number.
  for (const auto& [line, positions] : c.line_vertices) v[std::to_string(line)] = positions;
  o["line_vertices"] = v;
  return o;
}

std::set<std::int64_t> id_set(const ordered_json& list, const char* what) {
  if (!list.is_array()) throw std::runtime_error(std::string(what) + " is not a list");
  std::set<std::int64_t> out;
  for (const auto& v : list) {
    // Strict on purpose of type: "7" or 7.0 is refused, and the exception makes read_confirmed
    // give up the folder's whole entry instead of using a part of it.
    if (!v.is_number_integer()) throw std::runtime_error(std::string(what) + " holds " + v.dump() + ", not an ID");
    out.insert(v.get<std::int64_t>());
  }
  return out;
}

ConfirmedAbove confirmed_from_json(const ordered_json& o) {
  if (!o.is_object()) throw std::runtime_error("a folder entry is not an object");
  ConfirmedAbove c;
  // A missing list counts as empty; a list of the wrong kind throws.
  if (o.contains("points")) c.points = id_set(o["points"], "points");
  if (o.contains("lines")) c.lines = id_set(o["lines"], "lines");
  if (o.contains("line_vertices")) {
    const ordered_json& v = o["line_vertices"];
    if (!v.is_object()) throw std::runtime_error("line_vertices is not an object");
    for (const auto& [line, positions] : v.items())
      c.line_vertices[whole_number(line)] = id_set(positions, "line_vertices");
  }
  return c;
}

// The whole confirmed-IDs file as an object; throws when it cannot be read or is not one.
ordered_json load_confirmed_file(const fs::path& file_path) {
  const ordered_json all = ordered_json::parse(read_file(file_path));
  if (!all.is_object()) throw std::runtime_error("the file does not hold a JSON object");
  return all;
}

}  // namespace

ConfirmedAbove read_confirmed(const fs::path& file_path, const std::string& folder_uuid) {
  std::error_code ec;
  // A missing file is the normal state before anything had to be remembered, so it gives an empty
  // result without a log line.
  if (!lfs::exists(file_path, ec)) return {};
  try {
    const ordered_json all = load_confirmed_file(file_path);
    const auto it = all.find(folder_uuid);
    return it == all.end() ? ConfirmedAbove{} : confirmed_from_json(*it);
  } catch (const std::exception& e) {
    log_window(Level::Error, "Error reading state file " + file_path.filename().string() + ": " + e.what());
    // With nothing known as confirmed, everything above the watermarks is sent again. Items the
    // service reports as conflicts then count as confirmed once more.
    return {};
  }
}

void write_confirmed(const fs::path& file_path, const std::string& folder_uuid, const ConfirmedAbove& confirmed) {
  const std::string name = file_path.filename().string();
  ordered_json all = ordered_json::object();
  std::error_code ec;
  const bool existed = lfs::exists(file_path, ec);
  if (existed) {
    try {
      // The file holds the entries of all folders, so it is loaded whole, changed in one entry and
      // written back whole.
      all = load_confirmed_file(file_path);
    } catch (const std::exception& e) {
      log_window(Level::Error, "Error reading state file " + name + " for writing: " + e.what());
      all = ordered_json::object();
    }
  }
  // A folder with nothing above its watermarks loses its entry, so finished folders do not pile up
  // in the file.
  if (confirmed.empty())
    all.erase(folder_uuid);
  else
    all[folder_uuid] = confirmed_to_json(confirmed);
  // No file is created just to hold an empty object. An existing one must still be written, since
  // the entry removed above would otherwise stay in it.
  if (!existed && all.empty()) return;
  try {
    replace_private_file(file_path, all.dump(1) + "\n");
  } catch (const std::exception& e) {
    log_window(Level::Error, "Critical error writing to state file " + name + ": " + e.what());
  }
}

// Takes the device name from two layouts. "Rovername: R1 x" splits at ":" into "Rovername" and "
// R1 x"; the latter splits at blanks into "", "R1" and "x", and the second word is the name. A
// first piece containing "@" is treated likewise. In other texts the name is what stands before
// the first ":", so "R1:abc" gives "R1". A marker with no ":" after it gives an empty list, one
// with no blank after the ":" throws.
std::vector<std::string> device_of(const std::string& info) {
  const std::vector<std::string> pieces = split(info, ':');
  if (pieces[0] == "Rovername" || pieces[0].find('@') != std::string::npos) {
    if (pieces.size() < 2) return {};
    const std::vector<std::string> words = split(pieces[1], ' ');
    if (words.size() < 2) throw std::runtime_error("no device name in DeviceInfo '" + info + "'");
    return {words[1]};
  }
  return {pieces[0]};
}

std::pair<std::string, std::string> getEquipmentType(const ordered_json& Equipment,
                                                     const std::vector<std::string>& device) {
  if (device.empty()) {
    log_window(Level::Warning, "Incorrect 'device' format: []. Expected list/tuple with name.");
    return {"", ""};
  }
  const std::string& name = device.front();
  std::string type, uuid;
  bool found = false;
  // The first machine with the name decides, even if its type or uuid is empty; later ones of the
  // same name are not looked at.
  for (const auto& machine : equipment_of(Equipment)) {
    if (machine.name != name) continue;
    type = machine.type;
    uuid = machine.uuid;
    found = true;
    break;
  }
  if (!found || uuid.empty())
    log_window(Level::Warning, "Equipment named '" + name + "' not found or missing UUID in Equipment data.");
  // An empty type is passed on as empty instead of becoming "ROVER", so that Equip::usable() turns
  // the device down.
  if (type.empty()) return {"", uuid};
  // Just two words go to the service: "EXCAVATOR" becomes "VEHICLE", and any other non-empty type
  // becomes "ROVER".
  return {type == "EXCAVATOR" ? "VEHICLE" : "ROVER", uuid};
}

// Turns standard exceptions into LogpointResult::Error after logging them, so a caller need only
// look at the result. The nested try blocks give a failed connection, a body that is not JSON and
// an unexpected answer each its own message.
LogpointResult _upload_single_logpoint(http::Client& client, const std::string& api_url, const http::Headers& headers,
                                       const http::Params& payload, const std::string& item_description) {
  const std::string& d = item_description;
  try {
    log_window(Level::Info, "Uploading logpoint payload (" + d + "): " + show(payload));
    http::Request request = http::post_form(api_url, payload, headers);
    request.timeouts = http::Timeouts{kLogpointTimeout, kLogpointTimeout, 0};
    http::Response response;
    try {
      response = client.perform(request);
    } catch (const http::TransportError& e) {
      log_window(Level::Error, "Network error uploading " + d + ": " + e.what());
      return LogpointResult::Error;
    }
    ordered_json answer;
    try {
      answer = response.json();
    } catch (const http::BodyError&) {
      log_window(Level::Error, "API did not return JSON for " + d + ". Status: " + std::to_string(response.status) +
                                   ", Response: " + response.body);
      return LogpointResult::Error;
    }
    try {
      log_window(Level::Info, "API Response " + d + ": " + answer.dump());
      // Comes before the status tests, so even a 409 counts as an Error when its body is, for
      // instance, a JSON list.
      if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
      const auto status = answer.find("status");
      // HTTP 200 alone is not enough: the body must also carry "status" as a JSON true. A 200 with
      // "status" false goes on to the conflict and error branches.
      if (response.status == 200 && status != answer.end() && status->is_boolean() && status->get<bool>())
        return LogpointResult::Success;
      const auto code = answer.find("errorCode");
      // A conflict can show in the HTTP status or in the body: a 200 with "status" false and
      // "errorCode" 409 is one too.
      if (response.status == 409 || (code != answer.end() && equals_409(*code))) return LogpointResult::Conflict;
      const auto message = answer.find("message");
      const std::string text = message == answer.end() ? "Unknown API error"
                               : message->is_string() ? message->get<std::string>()
                                                      : message->dump();
      log_window(Level::Error, "API error " + d + ": " + std::to_string(response.status) + " - " + text +
                                   " - Payload: " + show(payload));
      return LogpointResult::Error;
    } catch (const std::exception& e) {
      log_window(Level::Error, "Error processing API response " + d + ": " + e.what());
      return LogpointResult::Error;
    }
  } catch (const std::exception& e) {
    log_window(Level::Error, "Unexpected error uploading " + d + ": " + e.what());
    return LogpointResult::Error;
  }
}

// For a single upload without a client at hand. Building the client can throw, hence the try of
// its own. send_file builds one client and uses it for its whole call instead.
LogpointResult _upload_single_logpoint(const http::Config& net, const std::string& api_url, const http::Headers& headers,
                                       const http::Params& payload, const std::string& item_description) {
  try {
    http::Client client(http::Options::agent(net));
    return _upload_single_logpoint(client, api_url, headers, payload, item_description);
  } catch (const std::exception& e) {
    log_window(Level::Error, "Unexpected error uploading " + item_description + ": " + e.what());
    return LogpointResult::Error;
  }
}

namespace {

// read_last_ids(); `quiet` leaves out the INFO lines of a missing file and a loaded line
// (failures are logged all the same).
std::pair<std::int64_t, std::int64_t> read_ids(const fs::path& file_path, const std::string& folder_uuid, bool quiet) {
  const std::string name = file_path.filename().string();
  std::error_code ec;
  // Watermarks of 0 mean that nothing was sent yet: all positive IDs are pending.
  if (!lfs::exists(file_path, ec)) {
    if (!quiet) log_window(Level::Info, "State file " + name + " does not exist.");
    return {0, 0};
  }
  std::string content;
  try {
    content = read_file(file_path);
  } catch (const std::exception& e) {
    log_window(Level::Error, "Error reading state file " + name + ": " + e.what());
    return {0, 0};
  }
  std::istringstream lines(content);
  for (std::string raw; std::getline(lines, raw);) {
    // Also removes the carriage return that getline leaves on a line ending in CR LF.
    const std::string line = strip(raw);
    const std::vector<std::string> fields = split(line, ';');
    // Lines of other folders and lines with fewer than three fields are passed over silently. The
    // first line that fits decides, whether it can be parsed or not.
    if (fields.size() < 3 || fields[0] != folder_uuid) continue;
    try {
      const std::int64_t point = whole_number(fields[1]);
      const std::int64_t lineid = whole_number(fields[2]);
      if (fields.size() < 4) throw DataError("the line has no path field");
      // The path is the rest of the line: a ";" inside it is part of the name.
      std::size_t at = 0;
      // Moves past three separators: for "u;12;7;a;b.xml" the rest is "a;b.xml". The field count
      // tested above guarantees that each find succeeds.
      for (int i = 0; i < 3; ++i) at = line.find(';', at) + 1;
      if (!quiet)
        log_window(Level::Info, "Loaded for " + line.substr(at) + ": lastUploadId=" + std::to_string(point) +
                                    ", lastUploadIdLine=" + std::to_string(lineid));
      return {point, lineid};
    } catch (const std::exception& e) {
      log_window(Level::Error, "Error parsing state file line for " + folder_uuid + ": " + line + " - " + e.what());
      return {0, 0};
    }
  }
  return {0, 0};
}

}  // namespace

std::pair<std::int64_t, std::int64_t> read_last_ids(const fs::path& file_path, const std::string& folder_uuid) {
  return read_ids(file_path, folder_uuid, false);
}

// Gives true only when the file was replaced. send_file relies on this: confirmed IDs may be
// dropped only after the watermarks covering them are on disk.
bool write_last_ids(const fs::path& file_path, const std::string& folder_uuid, std::int64_t point_id,
                    std::int64_t line_id, const std::string& source_xml_path) {
  const std::string name = file_path.filename().string();
  // The uuid comes from the service and the path from the disk: neither may add a line or
  // a field of its own to the file.
  if (!fits_one_field(folder_uuid, false) || !fits_one_field(source_xml_path, true)) {
    log_window(Level::Error, "Critical error writing to state file " + name +
                                 ": the folder uuid or the path holds a line break or a ';' that the file cannot hold");
    return false;
  }
  std::vector<std::string> lines;
  std::error_code ec;
  if (lfs::exists(file_path, ec)) {
    try {
      std::istringstream in(read_file(file_path));
      // getline removes the line feed, so it is put back; a last line that had none gains one, and
      // an appended entry starts on its own line.
      for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    } catch (const std::exception& e) {
      log_window(Level::Error, "Error reading state file " + name + " for writing: " + e.what());
      lines.clear();
    }
  }
  const std::string entry =
      folder_uuid + ";" + std::to_string(point_id) + ";" + std::to_string(line_id) + ";" + source_xml_path + "\n";
  bool replaced = false;
  for (auto& l : lines) {
    // The folder's first line is replaced in its place, the same one that read_ids would find. A
    // blank line is harmless here, as split gives one empty piece for it.
    if (split(strip(l), ';')[0] == folder_uuid) {
      l = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) lines.push_back(entry);
  std::string content;
  for (const auto& l : lines) content += l;
  try {
    replace_private_file(file_path, content);
  } catch (const std::exception& e) {
    log_window(Level::Error, "Critical error writing to state file " + name + ": " + e.what());
    return false;
  }
  log_window(Level::Info, "Saved to " + name + ": folder=" + folder_uuid + ", point_id=" + std::to_string(point_id) +
                              ", line_id=" + std::to_string(line_id));
  return true;
}

namespace {

// What a file must be read for: the file the machine writes, or an archived copy of it.
enum class Source { Live, ArchivedCopy };

// Sends the items of the XML at `source` that are not done yet, under the state of
// `folder_uuid`; the state line names `path`. An archived copy is worked through only when
// something in it is still pending, and says nothing otherwise.
void send_file(const Settings& settings, const http::Config& net, const std::string& source, const std::string& path,
               Source kind, const std::string& apikey, const std::string& project_uuid,
               const std::string& folder_uuid, const ordered_json& Equipment, const std::string& gewerk) {
  const bool copy = kind == Source::ArchivedCopy;
  // The uuid is the folder's only identity here: without one, the points would land in no
  // folder and share one state line with every other folder that has none.
  if (folder_uuid.empty()) {
    log_window(Level::Error, "No cloud folder uuid for '" + source + "': no logpoints are sent.");
    return;
  }
  const fs::path state = logpoint_state_file(settings.workdir);
  const auto [lastUploadId, lastUploadIdLine] = read_ids(state, folder_uuid, copy);

  pugi::xml_document doc;
  std::error_code ec;
  if (!lfs::exists(source, ec)) {
    log_window(Level::Error, "XML file not found: " + source);
    return;
  }
  std::string bytes;
  try {
    bytes = read_file(source);
  } catch (const std::exception& e) {
    log_window(Level::Error, "Unexpected error opening XML '" + source + "': " + e.what());
    return;
  }
  // The encoding is fixed to UTF-8 rather than detected. load_buffer works on its own copy of the
  // bytes, and parse_ws_pcdata keeps text nodes of pure white space.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed || !doc.document_element()) {
    const std::string why = parsed ? std::string("no root element")
                                   : std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset);
    log_window(Level::Error, "Error parsing XML '" + source + "': " + why);
    return;
  }

  // The watermarks are saved before this file, so it may still hold IDs they already cover if its
  // own writing failed; confirmed_above removes those first.
  const fs::path confirmed_file = logpoint_confirmed_file(settings.workdir);
  const ConfirmedAbove stored =
      confirmed_above(read_confirmed(confirmed_file, folder_uuid), lastUploadId, lastUploadIdLine);
  const pugi::xml_node root = doc.document_element();
  const std::vector<std::int64_t> point_ids = ids_of(root, "Points/PointEntries/item");
  const std::vector<std::int64_t> line_ids = ids_of(root, "Lines/LineEntries/item");
  if (copy && logpoints_to_send(point_ids, lastUploadId, stored.points).empty() &&
      logpoints_to_send(line_ids, lastUploadIdLine, stored.lines).empty())
    return;
  if (copy) log_window(Level::Info, "Sending the points and lines of the archived copy " + source);

  // `stored` is copied into c.done, so the original stays available for the comparison at the end.
  Context c{http::Client(http::Options::agent(net)),
            settings.baseUrl + "/v1/logpoint",
            {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "*/*"}, {"Authorization", "Bearer " + apikey}},
            project_uuid,
            folder_uuid,
            gewerk,
            Equipment,
            settings.duplicated == 1 ? "True" : "False",
            lastUploadId,
            lastUploadIdLine,
            line_ids,
            stored};
  send_points(c, root);
  send_lines(c, root);

  // Example: points 1 to 4, watermark 0, and 3 fails. Confirmed are 1, 2 and 4, so the watermark
  // becomes 2 and 4 is kept as a confirmed ID. The next call sends just 3, after which the
  // watermark reaches 4 and nothing is left to keep.
  const std::int64_t points = advanced_watermark(point_ids, lastUploadId, c.done.points);
  const std::int64_t lines = advanced_watermark(c.line_ids, lastUploadIdLine, c.done.lines);
  bool moved = false;
  // One state line holds both watermarks, so both are written when either has moved.
  if (points > lastUploadId || lines > lastUploadIdLine)
    moved = write_last_ids(state, folder_uuid, points, lines, path);
  else
    log_window(Level::Info, "IDs did not change, logpointID.txt file is not updated.");
  // What the watermarks in the file cover need not be kept as confirmed IDs; if they could
  // not be written, everything confirmed is kept.
  const ConfirmedAbove keep = moved ? confirmed_above(c.done, points, lines) : c.done;
  // Spares a rewrite of the file when the call confirmed nothing new and no entry became
  // superfluous.
  if (!(keep == stored)) write_confirmed(confirmed_file, folder_uuid, keep);
  log_window(Level::Info, "Function sbuildPoints finished.");
}

}  // namespace

void sbuildPoints(const Settings& settings, const http::Config& net, const std::string& path, const std::string& apikey, const std::string& project_uuid,
                  const std::string& folder_uuid, const ordered_json& Equipment, const std::string& gewerk) {
  try {
    // The live file is both what is read and what the state line names.
    send_file(settings, net, path, path, Source::Live, apikey, project_uuid, folder_uuid, Equipment, gewerk);
  } catch (const std::exception& e) {
    // Only the set-up can get here (the client's trust); the passes handle their own faults.
    log_window(Level::Error, "Unexpected error in sbuildPoints for '" + path + "': " + e.what());
  }
}

void sbuildArchivedPoints(const Settings& settings, const http::Config& net, const std::string& copy_path,
                          const std::string& path, const std::string& apikey, const std::string& project_uuid,
                          const std::string& folder_uuid, const ordered_json& Equipment, const std::string& gewerk) {
  try {
    // The copy is read, but the state line names the original path. As the state is looked up by
    // folder uuid, the copy and the live file share watermarks, and what one of them got confirmed
    // is not sent again from the other.
    send_file(settings, net, copy_path, path, Source::ArchivedCopy, apikey, project_uuid, folder_uuid, Equipment,
              gewerk);
  } catch (const std::exception& e) {
    log_window(Level::Error, "Unexpected error in sbuildPoints for '" + copy_path + "': " + e.what());
  }
}

}  // namespace zarvo
