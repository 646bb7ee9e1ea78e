#include "client/records.h"

#include <limits>

#include "client/http.h"
#include "log/logger.h"
#include "rules/time_rule.h"

namespace zarvo {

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

std::optional<std::int64_t> whole_value(const Record& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // -2^63 and 2^63 are exact doubles: [-2^63, 2^63) is the range std::int64_t holds. NaN
    // fails both tests.
    const double d = v.get<double>();
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
        d == static_cast<double>(static_cast<std::int64_t>(d)))
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::int64_t whole_number(const Record& object, const char* name) {
  if (const auto n = whole_value(field(object, name))) return *n;
  throw http::BodyError(std::string("field \"") + name + "\" is not a whole number");
}

void warn_record(RecordWarnings* warnings, const std::string& key, const std::string& text,
                 std::source_location where) {
  if (warnings)
    warnings->warn(key, text, where);
  else
    log_window(Level::Warning, text, where);
}

namespace {

constexpr std::size_t kShownChars = 80;

// The first `n` characters of UTF-8 text (never half a character), "..." marking a cut.
std::string cut(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i < s.size() ? s.substr(0, i) + "..." : s;
}

std::string shown(const std::string& text) { return printable(cut(text, kShownChars)); }

std::string value_text(const Record& v) {
  return shown(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The fault of a field that must be text; `non_empty`: and not "".
std::optional<std::string> text_fault(const Record& record, const char* name, bool non_empty) {
  const auto it = record.find(name);
  if (it == record.end()) return std::string("field \"") + name + "\" missing";
  if (it->is_null()) return std::string("field \"") + name + "\" is null";
  if (!it->is_string()) return std::string("field \"") + name + "\" is not text (" + value_text(*it) + ")";
  if (non_empty && it->get_ref<const std::string&>().empty()) return std::string("field \"") + name + "\" is empty";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> folder_record_fault(const Record& record) {
  if (!record.is_object()) return "not an object (" + value_text(record) + ")";
  if (auto f = text_fault(record, "uuid", true)) return f;
  if (auto f = text_fault(record, "name", false)) return f;
  if (auto f = text_fault(record, "folderPath", false)) return f;
  const auto depth = record.find("depth");
  if (depth == record.end()) return std::string("field \"depth\" missing");
  if (depth->is_null()) return std::string("field \"depth\" is null");
  if (!whole_value(*depth)) return "field \"depth\" is not a whole number (" + value_text(*depth) + ")";
  return std::nullopt;
}

std::string record_label(const Record& record) {
  const std::string* uuid = text_at(record, "uuid");
  const std::string* name = text_at(record, "name");
  if (uuid && !uuid->empty())
    return "\"" + shown(*uuid) + "\"" + (name ? " (\"" + shown(*name) + "\")" : std::string());
  if (name) return "named \"" + shown(*name) + "\"";
  return value_text(record);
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
  d.name = text_field(record, "name");
  d.uuid = text_or_empty(record, "uuid");
  d.folderPath = text_or_empty(record, "folderPath");
  d.timestamp = text_or_empty(record, "timestamp");
  d.creator = text_or_empty(record, "creatorUuid");
  if (const auto it = record.find("filesize"); it != record.end()) d.size = whole_value(*it);
  return d;
}

rules::CloudFile cloud_file(const Document& document, CloudFields fields) {
  rules::CloudFile c;
  c.uuid = document.uuid;
  c.name = document.name;
  c.creator = document.creator;
  c.timestamp = document.timestamp;
  if (fields == CloudFields::Required) {
    if (document.timestamp.empty())
      throw http::BodyError("field \"timestamp\" of document \"" + document.name + "\" is missing or not text");
    if (!document.size)
      throw http::BodyError("field \"filesize\" of document \"" + document.name + "\" is missing or not a whole number");
    c.instant = rules::cloud_instant(c.timestamp);
    c.size = *document.size;
  } else {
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
    if (!name) continue;
    out.push_back({text_or_empty(r, "uuid"), *name, text_or_empty(r, "type")});
  }
  return out;
}

}  // namespace zarvo
