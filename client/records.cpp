#include "client/records.h"

#include <limits>

#include "client/http.h"
#include "log/logger.h"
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
                 CallSite where) {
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

namespace {

// Positions in JSON text, found without building any value: where a value, a string or the
// members of an object begin and end. The text is not judged beyond what finding them needs;
// the parser judges each piece afterwards.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::size_t at() const { return i_; }
  bool done() const { return i_ >= t_.size(); }
  char peek() const { return done() ? '\0' : t_[i_]; }
  void skip() { ++i_; }

  void blanks() {
    while (!done() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  // Past the string that starts here; false when the text ends inside it.
  bool string() {
    ++i_;
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      if (c == '\\') {
        if (i_ >= t_.size()) return false;
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // Past the value that starts here (after blanks): up to its closing bracket, or for a
  // scalar up to the ',', ']' or '}' behind it. False when its brackets do not match or the
  // text ends inside it.
  bool value() {
    blanks();
    const std::size_t begin = i_;
    std::string open;  // the closing bracket each open one needs, innermost last
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '"') {
        if (!string()) return false;
        if (open.empty()) return true;
      } else if (c == '[' || c == '{') {
        open.push_back(c == '[' ? ']' : '}');
        ++i_;
      } else if (c == ']' || c == '}') {
        if (open.empty()) return i_ > begin;  // the end of the enclosing list or object
        if (open.back() != c) return false;
        open.pop_back();
        ++i_;
        if (open.empty()) return true;
      } else if (c == ',' && open.empty()) {
        return i_ > begin;
      } else {
        ++i_;
      }
    }
    return open.empty() && i_ > begin;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

struct Span {
  std::size_t begin = 0, end = 0;
};

// The members of the object that starts at `scan`'s position, each as the span of its key
// (quotes included) and of its value; `scan` ends behind the closing brace. Nothing when the
// text does not have that shape.
std::optional<std::vector<std::pair<Span, Span>>> members(Scanner& scan) {
  std::vector<std::pair<Span, Span>> out;
  scan.blanks();
  if (scan.peek() != '{') return std::nullopt;
  scan.skip();
  scan.blanks();
  if (scan.peek() == '}') {
    scan.skip();
    return out;
  }
  while (true) {
    scan.blanks();
    if (scan.peek() != '"') return std::nullopt;
    Span key{scan.at(), 0};
    if (!scan.string()) return std::nullopt;
    key.end = scan.at();
    scan.blanks();
    if (scan.peek() != ':') return std::nullopt;
    scan.skip();
    scan.blanks();
    Span value{scan.at(), 0};
    if (!scan.value()) return std::nullopt;
    value.end = scan.at();
    out.emplace_back(key, value);
    scan.blanks();
    if (scan.peek() == ',') {
      scan.skip();
      continue;
    }
    if (scan.peek() != '}') return std::nullopt;
    scan.skip();
    return out;
  }
}

// The entries of the list that starts at `scan`'s position; nothing when it is not one.
std::optional<std::vector<Span>> entries(Scanner& scan) {
  std::vector<Span> out;
  scan.blanks();
  if (scan.peek() != '[') return std::nullopt;
  scan.skip();
  scan.blanks();
  if (scan.peek() == ']') {
    scan.skip();
    return out;
  }
  while (true) {
    scan.blanks();
    Span entry{scan.at(), 0};
    if (!scan.value()) return std::nullopt;
    entry.end = scan.at();
    out.push_back(entry);
    scan.blanks();
    if (scan.peek() == ',') {
      scan.skip();
      continue;
    }
    if (scan.peek() != ']') return std::nullopt;
    scan.skip();
    return out;
  }
}

std::string_view trimmed(std::string_view text, Span span) {
  std::string_view v = text.substr(span.begin, span.end - span.begin);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// A JSON string's text, or nothing when it is not one.
std::optional<std::string> string_value(std::string_view json) {
  if (json.empty() || json.front() != '"') return std::nullopt;
  try {
    return Record::parse(json).get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// How messages name an entry that cannot be parsed: by the text "uuid" and "name" at its top
// level when they can be read (a long text is not read: record_label() shows only its start).
std::string entry_label(std::string_view entry, std::size_t index) {
  constexpr std::size_t kLongest = 4096;
  Record known = Record::object();
  Scanner scan(entry);
  if (const auto found = members(scan)) {
    for (const auto& [key, value] : *found) {
      const auto name = string_value(trimmed(entry, key));
      if (!name || (*name != "uuid" && *name != "name")) continue;
      const std::string_view v = trimmed(entry, value);
      if (v.size() > kLongest) {
        known[*name] = std::string(v.substr(1, kLongest));  // the start, still escaped
      } else if (const auto text = string_value(v)) {
        known[*name] = *text;
      }
    }
  }
  if (known.empty()) return "number " + std::to_string(index + 1) + " of the list";
  return record_label(known);
}

// Why entry `text` of a listing cannot be parsed on its own, or nothing with `parsed` set.
std::optional<std::string> parse_entry(std::string_view text, Record& parsed) {
  if (text.size() > kMaxRecordBytes)
    return "it is " + std::to_string(text.size()) + " bytes long, more than a record may be (" +
           std::to_string(kMaxRecordBytes) + ")";
  if (http::json_depth(text, kMaxRecordDepth) > kMaxRecordDepth)
    return "it is nested deeper than " + std::to_string(kMaxRecordDepth) + " levels";
  try {
    parsed = Record::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    return std::string("it holds a number out of range (") + e.what() + ")";
  }
  return std::nullopt;
}

}  // namespace

Record parse_listing(const std::string& text, const std::string& source, const char* list,
                     std::vector<PassedOver>& passed_over) {
  Scanner scan(text);
  const auto found = members(scan);
  scan.blanks();
  if (!found || !scan.done()) return http::parse_json(text, source);
  // Every member named `list` is read as an empty list first; the parser keeps the last
  // member of a name, so the entries of the last one are put in.
  std::vector<Span> lists;
  for (const auto& [key, value] : *found)
    if (text[value.begin] == '[' && string_value(trimmed(text, key)) == std::string(list)) lists.push_back(value);
  if (lists.empty()) return http::parse_json(text, source);
  Scanner inner(std::string_view(text).substr(lists.back().begin, lists.back().end - lists.back().begin));
  const auto items = entries(inner);
  if (!items) return http::parse_json(text, source);

  std::string rest;
  std::size_t from = 0;
  for (const Span& s : lists) {
    rest.append(text, from, s.begin - from);
    rest += "[]";
    from = s.end;
  }
  rest.append(text, from, std::string::npos);
  Record body = http::parse_json(rest, source);
  Record& out = body[list];

  const std::string_view listed = std::string_view(text).substr(lists.back().begin);
  for (std::size_t k = 0; k < items->size(); ++k) {
    const std::string_view entry = trimmed(listed, (*items)[k]);
    Record parsed;
    std::optional<std::string> fault;
    try {
      fault = parse_entry(entry, parsed);
    } catch (const nlohmann::json::exception& e) {
      throw http::BodyError(source + " is not JSON: entry " + std::to_string(k + 1) + " of \"" + list + "\": " + e.what());
    }
    if (fault) {
      passed_over.push_back({k, entry_label(entry, k), *fault});
      continue;
    }
    out.push_back(std::move(parsed));
  }
  return body;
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
