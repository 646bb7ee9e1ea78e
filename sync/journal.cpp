/*
 * Turns changes of sync records into one-line JSON texts and back, and keeps them in a journal
 * file. A change passes through journal_line_text() into append(), and replay() parses it back
 * line by line. The journal methods share good_, the byte length of the whole lines, and the open
 * handle out_, both guarded by mutex_. replay() or the first append has to measure good_ before
 * size() and drop_through() have any effect. A cut takes two calls: size() first, then
 * drop_through() with that value.
 */
#include "sync/journal.h"
#include "sync/record_json.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "platform/long_fs.h"
#include "platform/replace_file.h"

namespace zarvo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json sync_record_json(const rules::SyncRecord& r) {
  ordered_json e = {{"project", r.project},     {"path", r.path},         {"uuid", r.uuid},
                    {"timestamp", r.timestamp}, {"filesize", r.filesize}, {"localModified", r.local_mtime},
                    {"localSize", r.local_size}};
  // Both keys are written together or not at all, because read_sync_record_json() refuses a mark
  // that comes without its time.
  if (r.upload_pending) {
    e["uploadPending"] = true;
    e["uploadedAt"] = r.uploaded_at;
  }
  return e;
}

// Returns nothing on success, otherwise what is wrong, worded to follow a subject. Path segments
// are appended to `r` and a failure can leave some behind, so pass a fresh record and discard it
// on failure.
std::optional<std::string> read_sync_record_json(const ordered_json& e, rules::SyncRecord& r) {
  if (!e.is_object()) return "is not an object";
  for (const char* key : {"project", "uuid", "timestamp"})
    if (!e.contains(key) || !e[key].is_string()) return std::string("has no text \"") + key + "\"";
  for (const char* key : {"filesize", "localModified", "localSize"})
    if (!e.contains(key) || !e[key].is_number_integer()) return std::string("has no whole number \"") + key + "\"";
  if (!e.contains("path") || !e["path"].is_array() || e["path"].empty()) return "has no list \"path\"";
  for (const auto& s : e["path"]) {
    if (!s.is_string()) return "holds a path segment that is not a text";
    r.path.push_back(s.get<std::string>());
  }
  r.project = e["project"].get<std::string>();
  r.uuid = e["uuid"].get<std::string>();
  r.timestamp = e["timestamp"].get<std::string>();
  r.filesize = e["filesize"].get<std::int64_t>();
  r.local_mtime = e["localModified"].get<std::int64_t>();
  r.local_size = e["localSize"].get<std::int64_t>();
  if (e.contains("uploadPending")) {
    if (!e["uploadPending"].is_boolean() || !e.contains("uploadedAt") || !e["uploadedAt"].is_number_integer())
      return "has an \"uploadPending\" without a whole number \"uploadedAt\"";
    r.upload_pending = e["uploadPending"].get<bool>();
    r.uploaded_at = e["uploadedAt"].get<std::int64_t>();
  }
  return std::nullopt;
}

namespace {

bool text(const ordered_json& e, const char* key) { return e.contains(key) && e[key].is_string(); }

bool read_path(const ordered_json& e, rules::SyncRecord& r) {
  if (!text(e, "project") || !e.contains("path") || !e["path"].is_array() || e["path"].empty()) return false;
  for (const auto& s : e["path"]) {
    if (!s.is_string()) return false;
    r.path.push_back(s.get<std::string>());
  }
  r.project = e["project"].get<std::string>();
  return true;
}

// One line's text (without its line break) as a change; false when it is not one.
bool parse_line(const std::string& line, JournalLine& out) {
  // With exceptions off, damaged text yields a discarded value instead of a throw, so replay() can
  // warn and go on to the next line.
  const ordered_json doc = ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || doc.size() != 1) return false;
  if (doc.contains("erase")) {
    const auto& e = doc["erase"];
    out.kind = JournalLine::Kind::Erase;
    return e.is_object() && read_path(e, out.record);
  }
  if (!doc.contains("put") || !doc["put"].is_object()) return false;
  out.kind = JournalLine::Kind::Put;
  return !read_sync_record_json(doc["put"], out.record);
}

}  // namespace

// The compact dump adds no line breaks and JSON escapes those inside strings, so even a path
// segment holding one stays on a single line. replay() relies on this when it splits at '\n'.
std::string journal_line_text(const JournalLine& line) {
  ordered_json doc;
  if (line.kind == JournalLine::Kind::Erase)
    doc["erase"] = ordered_json{{"project", line.record.project}, {"path", line.record.path}};
  else
    doc["put"] = sync_record_json(line.record);
  // Names that are not valid UTF-8 are written with the replacement character, as in the
  // record file itself.
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

SyncJournal::SyncJournal(const fs::path& record_file, Env& env)
    : path_(record_file.parent_path() / kSyncJournal), env_(&env) {}

SyncJournal::~SyncJournal() {
  if (!out_) return;
  // An exception leaving a destructor would terminate the program, so a failed close stops here.
  try {
    out_->close();
  } catch (const std::exception&) {
    // Every flushed line is on the disk already; an unflushed one is as after a kill.
  }
}

std::vector<JournalLine> SyncJournal::replay() {
  std::lock_guard lock(mutex_);
  std::vector<JournalLine> lines;
  std::error_code ec;
  if (!lfs::exists(lfs::symlink_status(path_, ec))) {
    good_ = 0;
    measured_ = true;
    return lines;
  }
  std::string all;
  try {
    all = read_file(path_, *env_);
  } catch (const std::exception& e) {
    log_window(Level::Warning, std::string("sync_journal cannot be read, the changes it holds are not replayed: ") + e.what());
    // measured_ is not set here: if it is still false, the next append reads the file itself and
    // throws when that fails too, instead of writing at a wrong offset.
    return lines;
  }
  std::size_t at = 0;
  int number = 0;
  while (at < all.size()) {
    const std::size_t end = all.find('\n', at);
    ++number;
    if (end == std::string::npos) {
      log_window(Level::Warning, "sync_journal: line " + std::to_string(number) +
                                     " is cut short (the agent stopped while writing it): ignored");
      break;
    }
    JournalLine line;
    if (parse_line(all.substr(at, end - at), line))
      lines.push_back(std::move(line));
    else
      log_window(Level::Warning, "sync_journal: line " + std::to_string(number) + " is not a change of the sync record: ignored");
    at = end + 1;
  }
  const std::size_t last = all.rfind('\n');
  // Damaged lines that end in a line break are counted too; only the cut tail is left out. For
  // "a\nb\ncut" the last break is at 3, so good_ becomes 4.
  good_ = last == std::string::npos ? 0 : last + 1;
  measured_ = true;
  return lines;
}

// The caller must hold mutex_. An open handle is reused; append() and drop_through() reset it when
// the file has to be opened again at good_.
void SyncJournal::open_locked() {
  if (out_) return;
  std::error_code ec;
  const bool exists = lfs::exists(lfs::symlink_status(path_, ec));
  // Reached when append() runs without a successful replay(): the length is found from the last
  // line break alone, without parsing the lines.
  if (!measured_) {
    good_ = 0;
    if (exists) {
      const std::string all = read_file(path_, *env_);
      const std::size_t last = all.rfind('\n');
      good_ = last == std::string::npos ? 0 : last + 1;
    }
    measured_ = true;
  }
  if (!exists) {
    env_->create_new(path_, 0600)->close();
    // Syncing the file's content does not by itself make its new folder entry durable, so the
    // folder is synced before any line counts as flushed.
    env_->sync_folder(path_.parent_path());
    // A journal measured earlier but gone since starts again at 0, not at the old length.
    good_ = 0;
  }
  // Anything after the whole lines (a line cut by a kill or a failed write) goes here.
  out_ = env_->open_write(path_, good_);
}

void SyncJournal::append(const JournalLine& line, bool flush) {
  const std::string t = journal_line_text(line);
  std::lock_guard lock(mutex_);
  try {
    open_locked();
    out_->append(t);
    if (flush) out_->sync();
  } catch (...) {
    // The next append opens the file again after the whole lines.
    out_.reset();
    throw;
  }
  // Counted only after the write and the requested flush succeeded. If good_ is 100 and a 40-byte
  // line fails, it stays 100 and the next open cuts back to there.
  good_ += t.size();
}

std::uint64_t SyncJournal::size() const {
  std::lock_guard lock(mutex_);
  // An unmeasured journal gives 0, which drop_through() takes as nothing to cut, so unread lines
  // are kept.
  return measured_ ? good_ : 0;
}

void SyncJournal::drop_through(std::uint64_t covered) {
  std::lock_guard lock(mutex_);
  if (covered == 0 || !measured_) return;
  // No line came after the covered ones, so emptying the file in place is enough.
  if (covered >= good_) {
    out_.reset();
    auto f = env_->open_write(path_, 0);
    f->sync();
    f->close();
    good_ = 0;
    return;
  }
  // Lines came after the record was read: they stay, in one atomic replace.
  const std::string all = read_file(path_, *env_);
  // With covered 200 and good_ 260, the 60 bytes from 200 on are kept and good_ becomes 60. A cut
  // tail beyond good_ is not carried over.
  const std::string rest = all.substr(static_cast<std::size_t>(covered), static_cast<std::size_t>(good_ - covered));
  // The handle belongs to the file about to be replaced; the next append opens the new one.
  out_.reset();
  replace_private_file(path_, rest, *env_);
  good_ = rest.size();
}

}  // namespace zarvo
