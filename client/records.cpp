/*
 * Turns JSON records into the plain folder, document and equipment values, and documents further
 * into the form the rules work on. Two families of readers carry this: the lenient ones answer a
 * missing or mistyped field with null or an empty string, the strict ones throw http::BodyError
 * naming the field. Each converter picks per field which family it uses, and so decides whether a
 * bad record is dropped, filled with blanks or fails the caller.
 */
#include "client/records.h"

#include "client/http.h"
#include "rules/time_rule.h"

namespace zarvo {

// The pointer refers into `record` itself, so it must not outlive the record or a change to it.
const std::string* text_at(const Record& record, const char* key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string text_or_empty(const Record& record, const char* key) {
  const std::string* t = text_at(record, key);
  return t ? *t : std::string();
}

// A missing or non-text field matches nothing, not even an empty `want`.
bool text_is(const Record& record, const char* key, const std::string& want) {
  const std::string* t = text_at(record, key);
  return t && *t == want;
}

const Record& field(const Record& object, const char* name) {
  if (!object.is_object()) throw http::BodyError(std::string("expected an object with field \"") + name + "\"");
  auto it = object.find(name);
  if (it == object.end()) throw http::BodyError(std::string("field \"") + name + "\" missing");
  return *it;
}

std::string text_field(const Record& object, const char* name) {
  const auto& v = field(object, name);
  if (!v.is_string()) throw http::BodyError(std::string("field \"") + name + "\" is not text");
  return v.get<std::string>();
}

namespace {
// Takes floats without a fraction too: 1024.0 gives 1024, 10.5 gives nothing.
std::optional<std::int64_t> whole(const Record& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range test must come first, since casting a double beyond int64 is undefined; NaN fails
    // it as well.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d)))
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}
}  // namespace

std::int64_t whole_number(const Record& object, const char* name) {
  if (const auto n = whole(field(object, name))) return *n;
  throw http::BodyError(std::string("field \"") + name + "\" is not a whole number");
}

std::optional<Folder> folder_of(const Record& record) {
  const std::string* uuid = text_at(record, "uuid");
  const std::string* name = text_at(record, "name");
  const std::string* path = text_at(record, "folderPath");
  if (!uuid || !name || !path) return std::nullopt;
  Folder f{*uuid, *name, *path, std::nullopt};
  if (const std::string* parent = text_at(record, "parentFolderUuid")) f.parent = *parent;
  return f;
}

Document document_of(const Record& record) {
  Document d;
  // Only the name is required. Being read first, it also rejects a record that is no object before
  // the find() below.
  d.name = text_field(record, "name");
  d.uuid = text_or_empty(record, "uuid");
  d.folderPath = text_or_empty(record, "folderPath");
  d.timestamp = text_or_empty(record, "timestamp");
  d.creator = text_or_empty(record, "creatorUuid");
  // A size that is absent or not whole, such as the text "12", stays unset, which keeps it
  // distinct from a real 0.
  if (const auto it = record.find("filesize"); it != record.end()) d.size = whole(*it);
  return d;
}

rules::CloudFile cloud_file(const Document& document, CloudFields fields) {
  rules::CloudFile c;
  c.uuid = document.uuid;
  c.name = document.name;
  c.creator = document.creator;
  c.timestamp = document.timestamp;
  if (fields == CloudFields::Required) {
    // document_of() stores a missing timestamp as empty text, so this catches both.
    if (document.timestamp.empty())
      throw http::BodyError("field \"timestamp\" of document \"" + document.name + "\" is missing or not text");
    if (!document.size)
      throw http::BodyError("field \"filesize\" of document \"" + document.name + "\" is missing or not a whole number");
    c.instant = rules::cloud_instant(c.timestamp);
    c.size = *document.size;
  } else {
    // An unreadable timestamp leaves `instant` at its initial value instead of failing.
    if (const auto t = rules::parse_cloud_time(c.timestamp)) c.instant = *t;
    c.size = document.size.value_or(0);
  }
  return c;
}

std::vector<Equipment> equipment_of(const Record& list) {
  std::vector<Equipment> out;
  if (!list.is_array()) return out;
  for (const auto& r : list) {
    const std::string* name = text_at(r, "name");
    // An entry without a text name is skipped, so the result can be shorter than the list.
    if (!name) continue;
    out.push_back({text_or_empty(r, "uuid"), *name, text_or_empty(r, "type")});
  }
  return out;
}

}  // namespace zarvo
