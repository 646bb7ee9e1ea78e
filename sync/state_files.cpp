/*
 * Turns the sync engine's lists into JSON files and back, and keeps the sync records in memory
 * with a journal beside their file. The readers go through read_json_array() and check each entry,
 * so one bad entry refuses the whole file; the writers build a JSON list and end in write_json().
 * SyncRecords::load() takes the records from the file or its previous generation and replays the
 * journal over them. After that put(), erase() and move_below() change journal and map under one
 * mutex, and save_soon() or save() writes the whole map and then cuts the journal. A journal line
 * may go only once the file holds its change.
 */
#include "sync/state_files.h"
#include "sync/record_json.h"

#include <system_error>

#include "platform/replace_file.h"
#include "platform/long_fs.h"
#include "log/logger.h"

namespace zarvo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

fs::path state_file(const fs::path& workdir, const char* name) { return workdir / name; }

namespace {

// Puts the bare file name before the fault, as in "sync_record: not valid JSON". Being
// [[noreturn]], it lets the readers go on after a failed check as if the check had held.
[[noreturn]] void bad(const fs::path& path, const std::string& what) {
  throw StateFileError(path.filename().string() + ": " + what);
}

// Brings read errors, broken JSON and a wrong top level under the one exception type that callers
// catch. What it returns is an array, so the readers may use size() and an index without asking
// again.
ordered_json read_json_array(const fs::path& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::system_error& e) {
    throw StateFileError(e.what());
  }
  // Without exceptions the parser reports broken text as a discarded value, which has to be tested
  // before anything else is asked of `doc`.
  ordered_json doc = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) bad(path, "not valid JSON");
  if (!doc.is_array()) bad(path, "not a JSON list");
  return doc;
}

// Whether `path` is a regular file holding exactly `text`. Any failure to read counts as no.
bool holds(const fs::path& path, const std::string& text, Env& env) {
  std::error_code ec;
  // The size is compared first, so a file of another length is never read. `ec` is tested last
  // because file_size() may set it.
  if (!lfs::is_regular_file(path, ec) || lfs::file_size(path, ec) != text.size() || ec) return false;
  try {
    return read_file(path, env) == text;
  } catch (const std::exception&) {
    // A file that cannot be read counts as different, so write_json() goes on to replace it.
    return false;
  }
}

// The text is compact JSON on one line plus a newline, and holds() compares exactly these bytes.
// ordered_json keeps keys in the order they were inserted, so unchanged records give unchanged
// text and no write. A name with invalid bytes does not read back as the bytes it had.
void write_json(const fs::path& path, const ordered_json& doc, Env& env) {
  // Texts that are not valid UTF-8 (local file names can be any bytes) are written with the
  // replacement character instead of failing the whole save.
  std::string text = doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  // The folder walk rewrites infrakit_folders after every local folder, nearly always with
  // the listing it already holds: a file that already has these bytes is left as it is,
  // which spares a flushed write and rename of the whole listing per folder.
  if (holds(path, text, env)) return;
  replace_private_file(path, text, env);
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

void write_local_files(const fs::path& path, const std::vector<PathSegments>& list, Env& env) {
  // Started as an explicit array: a default JSON value is null, and an empty list would then be
  // written as "null", which read_json_array() refuses.
  ordered_json doc = ordered_json::array();
  for (const auto& segs : list) doc.push_back(segs);
  write_json(path, doc, env);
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

void write_infrakit_folders(const fs::path& path, const Folders& listing, Env& env) {
  ordered_json doc = ordered_json::array();
  for (const auto& r : listing) doc.push_back(r);
  write_json(path, doc, env);
}

std::vector<DocumentEntry> read_infrakit_files(const fs::path& path) {
  std::vector<bool> held;
  return read_infrakit_files(path, held);
}

// `held` is sized and cleared before the loop, so entries without a mark stay false: three entries
// with only the second marked give false, true, false. When an entry is refused, `held` has
// already been overwritten.
std::vector<DocumentEntry> read_infrakit_files(const fs::path& path, std::vector<bool>& held) {
  const ordered_json doc = read_json_array(path);
  std::vector<DocumentEntry> out;
  out.reserve(doc.size());
  held.assign(doc.size(), false);
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& e = doc[i];
    // The order of the tests matters: [] on a const JSON object needs the key to be there, so
    // contains() comes before each access.
    if (!e.is_object() || !e.contains("document") || !e["document"].is_object() || !e.contains("project") ||
        !e["project"].is_string())
      bad(path, "entry " + std::to_string(i) + " is not a document entry");
    if (e.contains("heldBack")) {
      if (!e["heldBack"].is_boolean()) bad(path, "entry " + std::to_string(i) + " has a \"heldBack\" that is not true or false");
      held[i] = e["heldBack"].get<bool>();
    }
    out.push_back(DocumentEntry{e["document"], e["project"].get<std::string>()});
  }
  return out;
}

// Writes every entry as not held back, so marks that the file had before are lost. To keep them,
// pass the vector filled by read_infrakit_files().
void write_infrakit_files(const fs::path& path, const std::vector<DocumentEntry>& entries, Env& env) {
  write_infrakit_files(path, entries, std::vector<bool>(entries.size(), false), env);
}

void write_infrakit_files(const fs::path& path, const std::vector<DocumentEntry>& entries,
                          const std::vector<bool>& held, Env& env) {
  ordered_json doc = ordered_json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    ordered_json entry{{"document", e.record}, {"project", e.project}};
    // Only a true mark is written; the reader takes a missing key as false. An index past the end
    // of `held` counts as false too.
    if (i < held.size() && held[i]) entry["heldBack"] = true;
    doc.push_back(std::move(entry));
  }
  write_json(path, doc, env);
}

std::vector<rules::SyncRecord> read_sync_records(const fs::path& path) {
  const ordered_json doc = read_json_array(path);
  std::vector<rules::SyncRecord> out;
  out.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& e = doc[i];
    auto fault = [&](const std::string& what) { bad(path, "entry " + std::to_string(i) + " " + what); };
    rules::SyncRecord r;
    // read_sync_record_json() fills `r` or returns the reason it could not, which then goes into
    // the exception with the entry's number.
    if (const auto why = read_sync_record_json(e, r)) fault(*why);
    out.push_back(std::move(r));
  }
  return out;
}

void write_sync_records(const fs::path& path, const std::vector<rules::SyncRecord>& records, Env& env) {
  ordered_json doc = ordered_json::array();
  for (const auto& r : records) {
    doc.push_back(sync_record_json(r));
  }
  write_json(path, doc, env);
}

// Appends to the file name itself, so "sync_record" gives "sync_record.previous" in the same
// folder. This has to match kSyncRecordPrevious, by which synced_before() and sync_record_gone()
// look for the same file.
fs::path previous_generation(const fs::path& file) {
  fs::path out = file;
  out += ".previous";
  return out;
}

std::vector<std::string> read_synced_projects(const fs::path& path) {
  const ordered_json doc = read_json_array(path);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (!doc[i].is_string()) bad(path, "entry " + std::to_string(i) + " is not a text");
    out.push_back(doc[i].get<std::string>());
  }
  return out;
}

void write_synced_projects(const fs::path& path, const std::vector<std::string>& projects, Env& env) {
  write_json(path, ordered_json(projects), env);
}

namespace {

// Looks at the entry itself and not at a link's target, so a link that leads nowhere still counts
// as present.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return lfs::exists(lfs::symlink_status(p, ec));
}

// Both sides go through rules::comparable(), so a project listed under another spelling of the
// same comparable form is found.
bool holds_project(const std::vector<std::string>& names, const std::string& project) {
  const std::string wanted = rules::comparable(project);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return rules::comparable(n) == wanted; });
}

}  // namespace

// Asks the list of finished projects first and reads the larger record files only when that does
// not settle it. Each file has its own try, so a damaged one does not keep the next from being
// asked.
bool synced_before(const fs::path& workdir, const std::string& project) {
  try {
    if (holds_project(read_synced_projects(state_file(workdir, kSyncedProjects)), project)) return true;
  } catch (const StateFileError&) {
  }
  const std::string wanted = rules::comparable(project);
  for (const fs::path& f : {state_file(workdir, kSyncRecord), state_file(workdir, kSyncRecordPrevious)}) {
    try {
      for (const auto& r : read_sync_records(f))
        if (rules::comparable(r.project) == wanted) return true;
    } catch (const StateFileError&) {
    }
  }
  return false;
}

// Reads the list, adds the name and writes it back without a lock, so calls for one working folder
// must not overlap. A project already listed keeps its first spelling and causes no write.
void mark_synced(const fs::path& workdir, const std::string& project, Env& env) {
  const fs::path file = state_file(workdir, kSyncedProjects);
  std::vector<std::string> names;
  try {
    names = read_synced_projects(file);
  } catch (const StateFileError&) {
    // Missing or damaged: started afresh; the sync records still tell the projects synced.
  }
  if (holds_project(names, project)) return;
  names.push_back(project);
  write_synced_projects(file, names, env);
}

bool sync_record_gone(const fs::path& workdir) {
  return !exists_at(state_file(workdir, kSyncRecord)) && !exists_at(state_file(workdir, kSyncRecordPrevious));
}

namespace {

// The records of `file`, or of its previous generation when it is missing or damaged.
std::vector<rules::SyncRecord> records_or_previous(const fs::path& file, Env& env) {
  const fs::path previous = previous_generation(file);
  std::string fault;
  if (exists_at(file)) {
    try {
      std::vector<rules::SyncRecord> records = read_sync_records(file);
      try {
        // The copy is made from the file as read, before load() replays the journal, so it lacks
        // the journal's changes. A failed copy is only logged, since the records themselves were
        // read.
        write_sync_records(previous, records, env);  // left alone when it holds these already
      } catch (const std::exception& e) {
        log_window(Level::Warning, std::string("the previous generation of sync_record could not be written: ") + e.what());
      }
      return records;
    } catch (const StateFileError& e) {
      fault = e.what();
    }
  } else {
    fault = "sync_record is missing";
  }
  if (exists_at(previous)) {
    try {
      std::vector<rules::SyncRecord> records = read_sync_records(previous);
      log_window(Level::Warning, fault + ": the records of its previous generation " + previous.filename().string() +
                                     " are used");
      try {
        // Restores the main file at once, so that the next load finds it again. If that fails, the
        // records are still used.
        write_sync_records(file, records, env);
      } catch (const std::exception& e) {
        log_window(Level::Warning, std::string("sync_record could not be written: ") + e.what());
      }
      return records;
    } catch (const StateFileError& e) {
      // With both files damaged, the warning keeps the main file's fault; the previous
      // generation's fault is named only when the main file is missing.
      if (!exists_at(file)) fault = e.what();
    }
  } else if (!exists_at(file)) {
    // Neither file is there, as on a first run, so there is nothing to warn about.
    return {};
  }
  log_window(Level::Warning,
             std::string("open sync_record failed, every file is decided as one without a record: ") + fault);
  return {};
}

}  // namespace

SyncRecords SyncRecords::load(const fs::path& file, Env& env) {
  SyncRecords records(file, records_or_previous(file, env), env);
  // What finished after the file was last written whole. The changes are counted, so the
  // next save takes them into the file and cuts them from the journal.
  for (auto& line : records.journal_->replay()) {
    // The key is built before the record is moved from. Lines are applied in journal order, so the
    // last change to a path wins.
    std::string k = key(line.record.project, line.record.path);
    if (line.kind == JournalLine::Kind::Erase)
      records.records_.erase(k);
    else
      records.records_[std::move(k)] = std::move(line.record);
    records.commit_.changed();
  }
  return records;
}

// The journal is built from the member `file_`, because the parameter `file` has been moved from
// by then. Only the address of `env` is kept, so it must outlive this object. If two records share
// a key, the later one stays.
SyncRecords::SyncRecords(fs::path file, std::vector<rules::SyncRecord> records, Env& env)
    : file_(std::move(file)), env_(&env), journal_(std::make_unique<SyncJournal>(file_, env)) {
  for (auto& r : records) {
    std::string k = key(r.project, r.path);
    records_[std::move(k)] = std::move(r);
  }
}

// A mutex cannot be moved, so the new object gets its own and the source must not be in use by
// another thread. The source is left without a journal and must not be changed or saved
// afterwards.
SyncRecords::SyncRecords(SyncRecords&& other) noexcept
    : file_(std::move(other.file_)), env_(other.env_), records_(std::move(other.records_)),
      commit_(std::move(other.commit_)), journal_(std::move(other.journal_)) {}

// The separator keeps project and path apart: project "ab" with path "c" and project "a" with path
// "bc" would otherwise run together into the same text.
std::string SyncRecords::key(const std::string& project, const rules::Segments& path) {
  return rules::comparable(project) + '\x01' + rules::segments_key(path);
}

// Returns a copy, which stays valid after the lock is released and other threads change the map.
std::optional<rules::SyncRecord> SyncRecords::find(const std::string& project, const rules::Segments& path) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(key(project, path));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// Called with `mutex_` held. A failed append is logged and not thrown, so the caller still changes
// the map and counts the change for the next save.
void SyncRecords::journal(const JournalLine& line, bool finished) {
  try {
    journal_->append(line, finished);
  } catch (const std::exception& e) {
    log_window(Level::Warning, std::string("sync_journal could not be written: ") + e.what());
  }
}

void SyncRecords::put(rules::SyncRecord record, bool finished) {
  std::lock_guard lock(mutex_);
  std::string k = key(record.project, record.path);
  auto it = records_.find(k);
  // An equal record is no change: nothing is journalled and no save becomes due.
  if (it != records_.end() && it->second == record) return;
  // Under the lock, so the journal's order is the order of the changes, and a save's
  // snapshot covers exactly the lines before the journal size it takes.
  journal(JournalLine{JournalLine::Kind::Put, record}, finished);
  records_[std::move(k)] = std::move(record);
  commit_.changed();
}

void SyncRecords::erase(const std::string& project, const rules::Segments& path) {
  std::lock_guard lock(mutex_);
  if (!records_.erase(key(project, path))) return;
  // Project and path are enough here, since replaying an Erase line uses only the key made from
  // them.
  rules::SyncRecord gone;
  gone.project = project;
  gone.path = path;
  journal(JournalLine{JournalLine::Kind::Erase, std::move(gone)}, false);
  commit_.changed();
}

// Takes all matching records out of the map first and puts them back under their new keys
// afterwards. Inserting during the walk could meet moved records again when `to` lies below
// `from`. A record already at a new key is overwritten.
std::size_t SyncRecords::move_below(const std::string& project, const rules::Segments& from,
                                    const rules::Segments& to) {
  std::lock_guard lock(mutex_);
  const std::string wanted = rules::comparable(project);
  std::vector<rules::SyncRecord> moved;
  for (auto it = records_.begin(); it != records_.end();) {
    const rules::SyncRecord& r = it->second;
    // The length is tested before the prefix is cut out, as the iterator range would run past the
    // end of a shorter path.
    const bool below = rules::comparable(r.project) == wanted && r.path.size() > from.size() &&
                       rules::same_segments(rules::Segments(r.path.begin(), r.path.begin() + static_cast<std::ptrdiff_t>(from.size())), from);
    if (!below) {
      ++it;
      continue;
    }
    rules::SyncRecord m = r;
    m.path = to;
    m.path.insert(m.path.end(), r.path.begin() + static_cast<std::ptrdiff_t>(from.size()), r.path.end());
    moved.push_back(std::move(m));
    it = records_.erase(it);
  }
  for (auto& m : moved) {
    rules::SyncRecord gone;
    gone.project = m.project;
    // Rebuilds the old path from the moved record. With `from` = [a] and `to` = [b, c], [a, x]
    // became [b, c, x]; the part after the first two segments is [x], which gives [a, x] again.
    gone.path = from;
    gone.path.insert(gone.path.end(), m.path.begin() + static_cast<std::ptrdiff_t>(to.size()), m.path.end());
    journal(JournalLine{JournalLine::Kind::Erase, std::move(gone)}, false);
    journal(JournalLine{JournalLine::Kind::Put, m}, false);
    std::string k = key(m.project, m.path);
    records_[std::move(k)] = std::move(m);
  }
  if (!moved.empty()) commit_.changed();
  return moved.size();
}

std::vector<rules::SyncRecord> SyncRecords::all() const {
  std::lock_guard lock(mutex_);
  std::vector<rules::SyncRecord> out;
  out.reserve(records_.size());
  for (const auto& [k, r] : records_) out.push_back(r);
  return out;
}

// Needs `lock` to hold `mutex_`; GroupCommit releases it while the file is written. With 5 changes
// counted and 3 saved, one round covers 5; a sixth change made during that write starts another
// round.
void SyncRecords::save_all(std::unique_lock<std::mutex>& lock) {
  // The writer saves until what it wrote covers every change, so a change made while it wrote
  // (by a thread whose save_soon() returned at once) is never left unsaved.
  commit_.save(
      lock,
      [this] {
        std::pair<std::vector<rules::SyncRecord>, std::uint64_t> snapshot;
        snapshot.first.reserve(records_.size());
        for (const auto& [k, r] : records_) snapshot.first.push_back(r);
        // Taken under the same lock as the records, so both describe one moment. If the size is
        // 900 here, lines appended during the write lie beyond 900 and are kept by the cut.
        snapshot.second = journal_->size();
        return snapshot;
      },
      [this](const std::pair<std::vector<rules::SyncRecord>, std::uint64_t>& snapshot) {
        // Must come before the cut: if this throws, the journal still holds the changes and they
        // stay counted as unsaved.
        write_sync_records(file_, snapshot.first, *env_);
        // The file holds every change the journal held when the snapshot was taken. A journal
        // that cannot be cut is replayed again at the next load, which changes nothing.
        try {
          journal_->drop_through(snapshot.second);
        } catch (const std::exception& e) {
          log_window(Level::Warning, std::string("sync_journal could not be cut: ") + e.what());
        }
      });
}

void SyncRecords::save_soon(std::chrono::milliseconds min_gap) {
  std::unique_lock lock(mutex_);
  // With a gap of 1000 ms, a call 400 ms after the last finished save returns without writing. A
  // failed save does not move that time, so it does not delay the next attempt.
  if (commit_.saving() || std::chrono::steady_clock::now() - commit_.last_save() < min_gap) return;
  save_all(lock);
}

// Ignores the gap, so this is the call to end with: changes that save_soon() passed over are
// otherwise only in memory and the journal.
void SyncRecords::save() {
  std::unique_lock lock(mutex_);
  save_all(lock);
}

}  // namespace zarvo
