#include "sync/remote_deletions.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "shell/shared.h"
#include "sync/download_phase.h"
#include "sync/pal_archive.h"
#include "sync/phases.h"
#include "sync/state_files.h"
#include "ui/logger.h"

namespace zarvo {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

void delete_local_copy(const Record& record, const fs::path& project_dir) {
  const std::string name = text_field(record, "name");
  const auto folder = local_folder_of_document(record, project_dir);
  const auto file_name = local_file_name(record);
  if (!folder || !file_name) {
    log_window(Level::Warning, "document \"" + name + "\" in " + text_field(record, "folderPath") +
                                   " cannot name a local file: nothing deleted for it");
    return;
  }
  const fs::path file = *folder / *file_name;
  if (!fs::is_regular_file(file)) return;
  if (name == kPointsAndLines) {
    archive_points_and_lines(file, name);
  } else if (!fs::remove(file)) {
    throw fs::filesystem_error("cannot delete", file, std::make_error_code(std::errc::no_such_file_or_directory));
  }
}

// One pass over the stored entries; every failure goes to the caller.
std::vector<DocumentEntry> propagate(const std::string& baseUrl, const http::Headers& hed, const Folders& folders,
                                     const std::string& project) {
  const fs::path file = state_file(kInfrakitFiles);
  std::vector<DocumentEntry> current = download_infrakit_documents(baseUrl, hed, folders, project);
  std::vector<DocumentEntry> stored = read_infrakit_files(file);
  merge_document_entries(stored, current);

  const fs::path project_dir = site_root() / project;
  const std::vector<std::size_t> gone = deleted_entries(stored, current, project);
  for (const std::size_t i : gone) {
    const Record& r = stored[i].record;
    log_window(Level::Info, "Deleted from Infrakit: " + text_field(r, "folderPath") + "/" + text_field(r, "name"));
    delete_local_copy(r, project_dir);
  }

  std::vector<DocumentEntry> kept;
  kept.reserve(stored.size() - gone.size());
  for (std::size_t i = 0, g = 0; i < stored.size(); ++i) {
    if (g < gone.size() && gone[g] == i) {
      ++g;
      continue;
    }
    kept.push_back(std::move(stored[i]));
  }
  write_infrakit_files(file, kept);
  return current;
}

// A hash of the record's string fields that tell documents apart; records equal as JSON
// values have equal hashes (a string equals only the same string).
std::size_t identity_hash(const nlohmann::json& record) {
  std::size_t h = 0;
  for (const char* key : {"uuid", "folderPath", "name", "timestamp"}) {
    const auto it = record.is_object() ? record.find(key) : record.end();
    const std::string* value = it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    h = h * 1000003u ^ std::hash<std::string_view>{}(value ? std::string_view(*value) : std::string_view());
  }
  return h;
}

}  // namespace

void merge_document_entries(std::vector<DocumentEntry>& stored, const std::vector<DocumentEntry>& current) {
  // Compared as unordered objects: the service may send the same fields in another order.
  // Candidates are found by hash, so a merge of N entries costs N comparisons, not N².
  std::vector<nlohmann::json> known;
  known.reserve(stored.size() + current.size());
  std::unordered_multimap<std::size_t, std::size_t> by_hash;
  by_hash.reserve(stored.size() + current.size());
  auto seen = [&](const nlohmann::json& record, std::size_t h) {
    const auto [first, last] = by_hash.equal_range(h);
    for (auto it = first; it != last; ++it)
      if (known[it->second] == record) return true;
    return false;
  };
  for (const auto& e : stored) {
    nlohmann::json record(e.record);
    by_hash.emplace(identity_hash(record), known.size());
    known.push_back(std::move(record));
  }
  for (const auto& e : current) {
    nlohmann::json record(e.record);
    const std::size_t h = identity_hash(record);
    if (seen(record, h)) continue;
    by_hash.emplace(h, known.size());
    known.push_back(std::move(record));
    stored.push_back(e);
  }
}

std::vector<std::size_t> deleted_entries(const std::vector<DocumentEntry>& stored,
                                         const std::vector<DocumentEntry>& current, const std::string& project) {
  std::vector<std::pair<std::string, std::string>> listed;
  listed.reserve(current.size());
  for (const auto& e : current) listed.emplace_back(text_field(e.record, "folderPath"), text_field(e.record, "name"));
  std::sort(listed.begin(), listed.end());

  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].project != project) continue;
    const std::pair<std::string, std::string> id{text_field(stored[i].record, "folderPath"),
                                                 text_field(stored[i].record, "name")};
    if (!std::binary_search(listed.begin(), listed.end(), id)) out.push_back(i);
  }
  return out;
}


std::vector<DocumentEntry> delFileInfrakitToLocal(const std::string& baseUrl, const http::Headers& hed,
                                                  const Folders& folders_toughpad, const std::string& project) {
  try {
    return propagate(baseUrl, hed, folders_toughpad, project);
  } catch (const std::exception& e) {
    log_window(Level::Warning,
               std::string("Delete files: Error occurred. Local files will sync with Infrakit in the next iteration. "
                           "Error: ") +
                   e.what());
  }
  // The memory of earlier listings is dropped: only what the cloud holds now is remembered.
  std::vector<DocumentEntry> current = download_infrakit_documents(baseUrl, hed, folders_toughpad, project);
  write_infrakit_files(state_file(kInfrakitFiles), current);
  return current;
}

}  // namespace zarvo
