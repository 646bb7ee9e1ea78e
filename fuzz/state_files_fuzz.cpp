// The three JSON state files. The first byte picks the file, the rest is its content. A file
// that reads must survive a write and a second read unchanged; one that does not read must
// fail with StateFileError naming the file.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "sync/state_files.h"
#include "support.h"

using namespace zarvo;
namespace fs = std::filesystem;

namespace {

template <typename T>
bool same(const T& a, const T& b) {
  return a == b;
}

bool same(const DocumentEntry& a, const DocumentEntry& b) {
  return a.project == b.project && nlohmann::json(a.record) == nlohmann::json(b.record);
}

// An entry of infrakit_files with its held-back mark.
using HeldEntry = std::pair<DocumentEntry, bool>;

bool same(const HeldEntry& a, const HeldEntry& b) { return a.second == b.second && same(a.first, b.first); }

template <typename Read, typename Write>
void check(const fs::path& path, std::string_view content, Read read, Write write) {
  fuzz::write_file(path, content);
  decltype(read(path)) first;
  try {
    first = read(path);
  } catch (const StateFileError& e) {
    if (std::string(e.what()).rfind(path.filename().string() + ": ", 0) != 0) std::abort();
    return;
  }
  const fs::path again = path.string() + ".again";
  write(again, first);
  const auto second = read(again);
  if (second.size() != first.size()) std::abort();
  for (std::size_t i = 0; i < first.size(); ++i)
    if (!same(second[i], first[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view content = fuzz::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check(state_file(fuzz::settings().workdir, kLocalFiles), content, read_local_files,
            [](const fs::path& p, const std::vector<PathSegments>& list) { write_local_files(p, list); });
      break;
    case 1: {
      auto read = [](const fs::path& p) {
        // Records compare field by field, whatever the key order.
        std::vector<nlohmann::json> plain;
        for (const auto& r : read_infrakit_folders(p)) plain.emplace_back(r);
        return plain;
      };
      auto write = [](const fs::path& p, const std::vector<nlohmann::json>& list) {
        Folders folders;
        for (const auto& r : list) folders.emplace_back(r);
        write_infrakit_folders(p, folders);
      };
      check(state_file(fuzz::settings().workdir, kInfrakitFolders), content, read, write);
      break;
    }
    default: {
      // The held-back marks go through a read and a write with their entries.
      auto read = [](const fs::path& p) {
        std::vector<bool> held;
        const std::vector<DocumentEntry> entries = read_infrakit_files(p, held);
        if (held.size() != entries.size()) std::abort();
        std::vector<HeldEntry> list;
        for (std::size_t i = 0; i < entries.size(); ++i) list.emplace_back(entries[i], held[i]);
        return list;
      };
      auto write = [](const fs::path& p, const std::vector<HeldEntry>& list) {
        std::vector<DocumentEntry> entries;
        std::vector<bool> held;
        for (const auto& [entry, mark] : list) {
          entries.push_back(entry);
          held.push_back(mark);
        }
        write_infrakit_files(p, entries, held);
      };
      check(state_file(fuzz::settings().workdir, kInfrakitFiles), content, read, write);
    }
  }
  return 0;
}
