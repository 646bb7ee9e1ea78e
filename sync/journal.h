// The journal of the sync record: `sync_journal` beside `sync_record` in the working folder.
//
// The record file is replaced whole, and only now and then (a phase that records thousands
// of files writes it a few times). What one finished transfer changed must survive a kill
// before the next whole write: each change of the record is appended to the journal as one
// line, and the line of a finished download or upload is flushed (fsync) before the transfer
// counts as done. Loading the record replays the journal over it; a whole write of the record
// takes in every line before it and cuts them from the journal.
//
// Lines (JSON, one per line, in order of the changes):
//   {"put": {the record as in sync_record}}
//   {"erase": {"project": "name", "path": ["seg", ...]}}
// A line without its line break at the end of the file is one the agent was writing when it
// stopped: it is ignored with a WARNING and cut before the next line is appended. A damaged
// line elsewhere is passed over with a WARNING; the lines after it still count.
//
// Replaying a line sets or removes one record as a whole, so replaying lines that a written
// record file already holds (a kill between that write and the cut) changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "rules/sync_rules.h"

namespace zarvo {

inline constexpr const char* kSyncJournal = "sync_journal";

struct JournalLine {
  enum class Kind { Put, Erase };
  Kind kind = Kind::Put;
  rules::SyncRecord record;  // Erase: only project and path count
};

// The text of one line, its line break included.
std::string journal_line_text(const JournalLine& line);

class SyncJournal {
 public:
  // The journal of the record file `record_file` (same folder).
  explicit SyncJournal(const std::filesystem::path& record_file, Env& env = Env::system());
  ~SyncJournal();

  // The whole lines of the journal, in order. A missing journal has none; one that cannot be
  // read is reported (WARNING) and has none. Never throws.
  std::vector<JournalLine> replay();

  // Appends `line`; with `flush` it is on the disk when this returns. A failed append leaves
  // no part of the line behind for later lines (the next append cuts it). Throws what the
  // disk throws.
  void append(const JournalLine& line, bool flush);

  // The length of the journal's whole lines so far: what a record written now covers.
  std::uint64_t size() const;

  // Cuts the first `covered` bytes (a size() taken when the record was read for a whole
  // write that has succeeded since); later lines stay. Throws what the disk throws.
  void drop_through(std::uint64_t covered);

  const std::filesystem::path& path() const { return path_; }

 private:
  void open_locked();

  std::filesystem::path path_;
  Env* env_;
  mutable std::mutex mutex_;
  std::uint64_t good_ = 0;    // bytes of whole lines
  bool measured_ = false;     // good_ known (replay() ran, or the file was found empty)
  std::unique_ptr<WritableFile> out_;
};

}  // namespace zarvo
