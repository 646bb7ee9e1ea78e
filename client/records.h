// The service's records: the one set of field accessors over a record as it came, and the
// typed records the decisions work on, each parsed in one place.
//
// A listing keeps its records whole as received (nlohmann::ordered_json keeps key order): the
// state files store them so, and the folder walk adds the records of the folders it creates.
// Code reads their fields through the accessors below, and the decisions take the typed form:
//   Folder     a folder of a listing ("uuid", "name", "folderPath", "parentFolderUuid")
//   Document   a document of a folder ("uuid", "name", "folderPath", "timestamp", "filesize",
//              "creatorUuid"); as the decisions see it: rules::CloudFile
//   Equipment  a machine of a project's equipment list ("uuid", "name", "type")
//   Project    a project of the user ("id", "uuid", "name")
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "rules/sync_rules.h"

namespace zarvo {

using Record = nlohmann::ordered_json;
using Folders = std::vector<Record>;  // folder records

// ---------------------------------------------------------------------------------------
// Fields

// The text of field `key`; null when `record` is not an object, lacks the field or holds
// something else there.
const std::string* text_at(const Record& record, const char* key);
// The same as a copy; empty when there is none.
std::string text_or_empty(const Record& record, const char* key);
// True when field `key` is the text `want`.
bool text_is(const Record& record, const char* key, const std::string& want);

// Field access that turns a missing field or a wrong type into http::BodyError naming it.
const Record& field(const Record& object, const char* name);
std::string text_field(const Record& object, const char* name);
// A whole number (an integral floating-point value counts); http::BodyError otherwise.
std::int64_t whole_number(const Record& object, const char* name);
// The whole number a JSON value stands for: an integer that std::int64_t holds, or a number
// written with a point or an exponent and no fraction (1.0, 1e0) in that range. Nothing for
// anything else (1.5, 1e300, 18446744073709551615, "1", null).
std::optional<std::int64_t> whole_value(const Record& value);

// ---------------------------------------------------------------------------------------
// Records that cannot be used

// Where a listing reports the records it passes over: warn(key, text) for each, with a key
// that names the record and its fault, so that a sink may give one WARNING per key (the
// sync pass's warnings do).
class RecordWarnings {
 public:
  virtual ~RecordWarnings() = default;
  // `where`: the call site, the template of the line for the log's flood limit.
  virtual void warn(const std::string& key, const std::string& text,
                    CallSite where = {__builtin_FILE(), __builtin_LINE()}) = 0;
};

// Reports through `warnings`, or logs `text` at WARNING when there is none.
void warn_record(RecordWarnings* warnings, const std::string& key, const std::string& text,
                 CallSite where = {__builtin_FILE(), __builtin_LINE()});

// Why a folder record cannot be used, or nothing when it can: it is an object with a text
// "uuid" that is not empty, a text "name", a text "folderPath" and a whole-number "depth"
// (whole_value()). Other fields ("parentFolderUuid" among them) are not judged.
std::optional<std::string> folder_record_fault(const Record& record);

// How a message names a record: its text uuid (with its text name), else its name, else the
// record's JSON; each part cut to a short length and printable.
std::string record_label(const Record& record);

// ---------------------------------------------------------------------------------------
// Listings

// A record of a listing that was left out: its place in the list (from 0), how messages name
// it (record_label() of its text "uuid" and "name" where they could be read) and why.
struct PassedOver {
  std::size_t index = 0;
  std::string label;
  std::string fault;
};

// The deepest nesting (arrays and objects, the record itself counting as one) and the longest
// JSON text that one record of a listing may have.
inline constexpr std::size_t kMaxRecordDepth = 64;
inline constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

// Parses an answer that lists records: an object whose field `list` ("documents", "folders")
// is a list. Each entry of that list is read on its own, and one that cannot be read whole (a
// number beyond the range of a double, nested deeper than kMaxRecordDepth, longer than
// kMaxRecordBytes) is left out of the list and reported in `passed_over`; the other entries
// keep their order. Everything else fails as in http::parse_json() (BodyError naming
// `source`): text that is not JSON, an entry with a syntax error, a fault outside the list.
// Text that is not an object with such a list is parsed whole, as http::parse_json() does.
Record parse_listing(const std::string& text, const std::string& source, const char* list,
                     std::vector<PassedOver>& passed_over);

// ---------------------------------------------------------------------------------------
// Typed records

// One project of the user. `id` is the service's "id" as it came.
struct Project {
  Record id;
  std::string uuid;
  std::string name;
};

struct Folder {
  std::string uuid;
  std::string name;
  std::string folderPath;  // the parent's full path
  std::optional<std::string> parent;  // "parentFolderUuid"; none for a project's root

  // The folder's own full path: folderPath + "/" + name.
  std::string path() const { return folderPath + "/" + name; }
};

// The folder of a listing record; nothing when its uuid, name or folderPath is not text.
std::optional<Folder> folder_of(const Record& record);

struct Document {
  std::string uuid;
  std::string name;
  std::string folderPath;
  std::string timestamp;
  std::optional<std::int64_t> size;  // "filesize" when it is a whole number
  std::string creator;               // "creatorUuid"
};

// The document of a listing record: the fields that are text or a whole number, the others
// empty; http::BodyError when it has no text "name".
Document document_of(const Record& record);

// How strictly cloud_file() takes a document's time and size.
enum class CloudFields {
  Required,  // a missing or unreadable "timestamp" or "filesize" is http::BodyError
  Lenient,   // taken when readable, else 0
};

// The document as the sync decisions see it.
rules::CloudFile cloud_file(const Document& document, CloudFields fields);

struct Equipment {
  std::string uuid;
  std::string name;
  std::string type;
};

// The machines of an equipment list, in order; records without a text name are skipped, and
// a list that is not an array gives none.
std::vector<Equipment> equipment_of(const Record& list);

}  // namespace zarvo
