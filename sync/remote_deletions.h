// Cloud deletions reach the PC: a document of the device folder tree that has disappeared
// from the cloud is taken away from the project folder (moved into the backup area); a
// PointsAndLines.xml is never taken away but copied into the "_PAL" folder beside it.
//
// The memory of what the cloud held is the state file infrakit_files: every document
// version ever listed, as (record, project name). A stored entry counts as deleted only on
// evidence: its project is the active one, its folder lies in the device folder in use now
// and was listed in this pass, and that listing no longer holds its folderPath and name.
// So a changed serial number, device folder or project deletes nothing, and when a listing
// fails nothing is deleted and the memory stays as it was, to be acted upon in a later pass.
//
// A pass that would take away more than the mass-deletion limits allow holds those
// deletions back (and the folder removals of the same pass) until the user allows them. A
// deletion once held back is marked so in infrakit_files and stays held back in every later
// pass, whatever later counts say, until the allowance comes or its document is listed again.
//
// delFileInfrakitToLocal() itself is declared in sync/phases.h.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "client/getProject.h"
#include "platform/fs.h"
#include "sync/context.h"
#include "sync/pal_archive.h"
#include "sync/state_files.h"

namespace zarvo {

// Appends to `stored` every entry of `current` whose record equals no stored record in
// every field (key order does not count).
void merge_document_entries(std::vector<DocumentEntry>& stored, const std::vector<DocumentEntry>& current);

// ---------------------------------------------------------------------------------------
// The deletion rule

// A document as the deletion rule sees it: its folder's full cloud path and its name, both
// in Unicode NFC, and the project in whose listing it was seen.
struct DocumentKey {
  std::string folder_path;
  std::string name;
  auto operator<=>(const DocumentKey&) const = default;
};

struct StoredDocument {
  DocumentKey key;
  std::string project;
};

// What this pass has seen: the active project, the full cloud path of the device folder in
// use now, the folders whose documents were listed successfully and the documents listed.
struct DeletionEvidence {
  std::string project;
  std::string device_path;
  std::set<std::string> listed_folders;
  std::set<DocumentKey> listed_documents;
};

enum class StoredFate {
  Keep,        // no evidence about it in this pass (another project or device folder, ...)
  Deleted,     // its folder was listed and no longer holds it
  FolderGone,  // in the device folder in use now, but its folder was not listed: the folder
               // itself is gone (or hidden); the folder walk deals with what is on the PC
};

// The fate of every stored document, in order. Pure.
std::vector<StoredFate> judge_stored_documents(const std::vector<StoredDocument>& stored,
                                               const DeletionEvidence& evidence);

// The key of a document record (folderPath, name in NFC) and of a listed folder record
// (folderPath + "/" + name in NFC). Throw http::BodyError for a missing field.
DocumentKey document_key(const Record& document);
std::string listed_folder_path(const Record& folder);

// True when the PC's copy `file` (below `project_dir`) changed since its sync record in
// `records`: such a file is never taken away for a cloud deletion. A file without a record
// has no such evidence (false); one that cannot be examined counts as changed.
bool edited_since_sync(const SyncRecords& records, const std::string& project, const std::filesystem::path& project_dir,
                       const std::filesystem::path& file);

// True when `folder_path` is `device_path` or lies below it.
bool inside_device_folder(const std::string& folder_path, const std::string& device_path);

// ---------------------------------------------------------------------------------------
// The mass-deletion guard

struct MassDeletionLimits {
  int percent = 50;  // more than this share of the synced files ...
  int max = 100;     // ... or more than this many files is a mass deletion
};

// True when taking away `deletions` of a project's `synced` files is a mass deletion. Pure.
bool is_mass_deletion(std::size_t deletions, std::size_t synced, const MassDeletionLimits& limits);

// Takes the decision of this pass (pass.deletion_decision) for `deletions` new deletions of
// `synced` files of `project` under the settings' limits and the tray's allowance, while
// `already_held` deletions of earlier passes wait: with the allowance set all of them are
// applied (`allowed`) and the allowance and the count are cleared; otherwise the earlier ones
// stay held back (one WARNING), and new ones that make a mass deletion are held back too (one
// WARNING). The held-back count becomes what is held back after the pass, with one
// notification when that count is new.
DeletionDecision decide_deletions(Pass& pass, std::size_t deletions, std::size_t synced, const std::string& project,
                                  std::size_t already_held = 0);

}  // namespace zarvo
