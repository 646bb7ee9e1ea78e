#include "sync/state_files.h"

#include <system_error>

#include "platform/replace_file.h"
#include "shell/shared.h"

namespace zarvo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

fs::path state_file(const char* name) { return shared.workdir / name; }

namespace {

[[noreturn]] void bad(const fs::path& path, const std::string& what) {
  throw StateFileError(path.filename().string() + ": " + what);
}

ordered_json read_json_array(const fs::path& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::system_error& e) {
    throw StateFileError(e.what());
  }
  ordered_json doc = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) bad(path, "not valid JSON");
  if (!doc.is_array()) bad(path, "not a JSON list");
  return doc;
}

// Whether `path` is a regular file holding exactly `text`. Any failure to read counts as no.
bool holds(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != text.size() || ec) return false;
  try {
    return read_file(path) == text;
  } catch (const std::exception&) {
    return false;
  }
}

void write_json(const fs::path& path, const ordered_json& doc) {
  // Texts that are not valid UTF-8 (local file names can be any bytes) are written with the
  // replacement character instead of failing the whole save.
  std::string text = doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  // The folder walk rewrites infrakit_folders after every local folder, nearly always with
  // the listing it already holds: a file that already has these bytes is left as it is,
  // which spares a flushed write and rename of the whole listing per folder.
  if (holds(path, text)) return;
  replace_file(path, text);
}

}  // namespace

std::vector<PathSegments> read_local_files(const fs::path& path) {
  const ordered_json doc = read_json_array(path);
  std::vector<PathSegments> out;
  out.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& entry = doc[i];
    if (!entry.is_array()) bad(path, "entry " + std::to_string(i) + " is not a list of path segments");
    PathSegments segs;
    for (const auto& s : entry) {
      if (!s.is_string()) bad(path, "entry " + std::to_string(i) + " holds a segment that is not a text");
      segs.push_back(s.get<std::string>());
    }
    out.push_back(std::move(segs));
  }
  return out;
}

void write_local_files(const fs::path& path, const std::vector<PathSegments>& list) {
  ordered_json doc = ordered_json::array();
  for (const auto& segs : list) doc.push_back(segs);
  write_json(path, doc);
}

Folders read_infrakit_folders(const fs::path& path) {
  const ordered_json doc = read_json_array(path);
  Folders out;
  out.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& r = doc[i];
    if (!r.is_object() || !r.contains("name") || !r.contains("folderPath"))
      bad(path, "entry " + std::to_string(i) + " is not a folder record with \"name\" and \"folderPath\"");
    out.push_back(r);
  }
  return out;
}

void write_infrakit_folders(const fs::path& path, const Folders& listing) {
  ordered_json doc = ordered_json::array();
  for (const auto& r : listing) doc.push_back(r);
  write_json(path, doc);
}

std::vector<DocumentEntry> read_infrakit_files(const fs::path& path) {
  const ordered_json doc = read_json_array(path);
  std::vector<DocumentEntry> out;
  out.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& e = doc[i];
    if (!e.is_object() || !e.contains("document") || !e["document"].is_object() || !e.contains("project") ||
        !e["project"].is_string())
      bad(path, "entry " + std::to_string(i) + " is not a document entry");
    out.push_back(DocumentEntry{e["document"], e["project"].get<std::string>()});
  }
  return out;
}

void write_infrakit_files(const fs::path& path, const std::vector<DocumentEntry>& entries) {
  ordered_json doc = ordered_json::array();
  for (const auto& e : entries) doc.push_back(ordered_json{{"document", e.record}, {"project", e.project}});
  write_json(path, doc);
}

}  // namespace zarvo
