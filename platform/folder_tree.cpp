/*
 * Flattens a folder hierarchy into one list by calling list_folder level by level, depth first.
 * Each folder's entry is appended just before its contents, so reading the result backwards meets
 * the contents before their folder.
 */
#include "platform/fs.h"

namespace zarvo {

namespace {

void list_below(const std::filesystem::path& folder, std::vector<FolderEntry>& out, std::vector<UnlistedFolder>* unlisted) {
  std::error_code ec;
  const std::vector<FolderEntry> level = list_folder(folder, ec);
  // With no `unlisted` given, the failure is dropped and the walk goes on.
  if (ec && unlisted) unlisted->emplace_back(folder, ec);
  for (const auto& entry : level) {
    out.push_back(entry);
    if (entry.kind == FolderEntry::Kind::folder) list_below(entry.path, out, unlisted);
  }
}

}  // namespace

std::vector<FolderEntry> list_tree(const std::filesystem::path& folder, std::error_code& ec,
                                   std::vector<UnlistedFolder>* unlisted) {
  ec.clear();
  std::vector<FolderEntry> out;
  const std::vector<FolderEntry> top = list_folder(folder, ec);
  // Failure at the top returns an empty list, even if some entries were read.
  if (ec) return out;
  for (const auto& entry : top) {
    out.push_back(entry);
    if (entry.kind == FolderEntry::Kind::folder) list_below(entry.path, out, unlisted);
  }
  return out;
}

}  // namespace zarvo
