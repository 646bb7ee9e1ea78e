// Cloud deletions reach the PC: a document of the device folder tree that has disappeared
// from the cloud is deleted from the project folder; a PointsAndLines.xml is never deleted
// but copied into the "_PAL" folder beside it.
//
// The memory of what the cloud held is the state file infrakit_files: every document
// version ever listed, as (record, project name). A stored entry of the active project whose
// folderPath and name are no longer listed counts as deleted. Any failure of a pass drops
// that memory and stores the fresh listing instead, so that nothing is deleted on the
// strength of a half-done pass.
//
// delFileInfrakitToLocal() itself is declared in sync/phases.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "client/getProject.h"
#include "platform/fs.h"
#include "sync/pal_archive.h"

namespace zarvo {

// Appends to `stored` every entry of `current` whose record equals no stored record in
// every field (key order does not count).
void merge_document_entries(std::vector<DocumentEntry>& stored, const std::vector<DocumentEntry>& current);

// The stored entries of `project` whose folderPath and name occur in no record of
// `current`, as indices into `stored`, in order.
std::vector<std::size_t> deleted_entries(const std::vector<DocumentEntry>& stored,
                                         const std::vector<DocumentEntry>& current, const std::string& project);

}  // namespace zarvo
