#include "client/download.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "client/getProject.h"
#include "platform/fs.h"
#include "platform/long_fs.h"
#include "platform/replace_file.h"
#include "platform/temp_name.h"
#include "rules/names.h"
#include "log/logger.h"

namespace zarvo {

namespace {

// A document name becomes one path component: anything that could leave the target folder
// or that the file system cannot name is refused.
void check_file_name(const std::string& name) {
  // The explicit length 3 keeps the NUL byte in the set; without it the string would end after the
  // backslash. The last test refuses a drive prefix such as "C:x", while "ab:c" passes.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
      (name.size() >= 2 && name[1] == ':'))
    throw std::invalid_argument("not a usable file name: \"" + name + "\"");
}

std::string download_address(const nlohmann::ordered_json& answer) {
  return text_field(answer, "downloadUrl");
}

std::string address_request_url(const std::string& baseUrl, const nlohmann::ordered_json& item) {
  return baseUrl + "/v1/document/" + text_field(item, "uuid") + "/async-download";
}

// What a download of `item` must be before it replaces its target.
http::Expect expected(const nlohmann::ordered_json& item, std::int64_t modification_time, bool isUpdate) {
  http::Expect e;
  e.size = document_size(item);
  // Tests whether a size is present, not its value, so a size of 0 passes.
  if (!e.size) throw http::BodyError("document record without a whole-number \"filesize\"");
  if (isUpdate) e.modification_time = modification_time;
  return e;
}

std::string state_of(const nlohmann::ordered_json& record) { return text_or_empty(record, "state"); }

std::optional<PartialVersion> read_partial_version(const std::filesystem::path& record) {
  std::error_code ec;
  const auto size = lfs::file_size(record, ec);
  if (ec || size > 64 * 1024) return std::nullopt;  // a record is a few hundred bytes
  try {
    return parse_partial_version(read_file(record));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  lfs::remove(p, ec);
}

// Calls `f(record, version)` for each record of an unfinished download in `folder` until it
// returns true. Only regular files of the agent's temporary shape are read; a link or anything
// else at such a name is passed over with a WARNING.
template <typename F>
void each_partial_record(const std::filesystem::path& folder, F&& f) {
  std::error_code ec;
  for (const FolderEntry& entry : list_folder(folder, ec)) {
    const std::string name = entry.path.filename().string();
    if (!is_agent_temp_name(name)) continue;
    const std::filesystem::path record = folder / name;
    if (entry.kind != FolderEntry::Kind::file) {
      log_window(Level::Warning, "download: " + printable(record.string()) +
                                     " is not a regular file: passed over, never written or followed");
      continue;
    }
    const std::optional<PartialVersion> version = read_partial_version(record);
    if (version && f(record, *version)) return;
  }
}

// True when `data` is a regular file itself; a link or anything else there is passed over with
// a WARNING.
bool is_plain_file(const std::filesystem::path& data) {
  std::error_code ec;
  const auto st = lfs::symlink_status(data, ec);
  if (ec || !lfs::exists(st)) return false;
  if (lfs::is_regular_file(st)) return true;
  log_window(Level::Warning, "download: " + printable(data.string()) +
                                 " is not a regular file: passed over, never written or followed");
  return false;
}

// A strong ETag of the answer's headers; weak ones (W/...) cannot validate a range.
std::string strong_etag(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [k, v] : headers) {
    std::string lower = k;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "etag") return http::is_strong_etag(v) ? v : "";
  }
  return "";
}

// One download of `item` to `target` in `folder` from a storage address that `address` asks
// for, through `fetch` (address, expect). A document larger than kResumableSize goes through
// its unfinished file: it continues the bytes an earlier attempt kept when they are of the same
// version, and keeps what arrived when this attempt is cut. A range the storage cannot serve
// starts the document again from zero on a new address, once.
template <typename Address, typename Fetch>
http::Download fetch_document(const nlohmann::ordered_json& item, const std::filesystem::path& folder,
                              const std::string& local_name, http::Expect expect, Address&& address, Fetch&& fetch) {
  const std::optional<PartialFiles> found = find_partial(folder, local_name);
  const bool resumable = expect.size && *expect.size > kResumableSize;
  std::error_code ec;
  const auto drop_found = [&] {
    if (!found) return;
    remove_quietly(found->data);
    remove_quietly(found->record);
  };
  if (!resumable) {
    // What an earlier, larger version of this file left is of no use any more.
    drop_found();
    return fetch(address(), expect);
  }

  std::optional<PartialVersion> kept;
  std::uint64_t kept_bytes = 0;
  if (found) {
    kept = read_partial_version(found->record);
    const auto size = lfs::file_size(found->data, ec);
    if (!ec) kept_bytes = size;
  }
  http::Resume resume;
  resume.offset = resume_offset(kept, kept_bytes, item, local_name);
  // Bytes that are not continued go with their record; a fresh start gets fresh names, so its
  // file is created new and never opened where something else stands.
  PartialFiles files;
  if (resume.offset > 0) {
    files = *found;
  } else {
    drop_found();
    files = new_partial_files(folder);
  }
  PartialVersion version{text_field(item, "uuid"), text_or_empty(item, "timestamp"), *expect.size,
                         local_name,           "",                               files.data.filename().string()};
  resume.partial = files.data;
  if (resume.offset > 0) resume.if_range = kept->validator;
  // The validator of the bytes the unfinished file holds: without a strong one they are never
  // continued, so a cut transfer keeps nothing.
  std::string validator_on_disk = resume.offset > 0 ? kept->validator : "";
  resume.on_fresh_body = [&](const std::vector<std::pair<std::string, std::string>>& headers) {
    version.validator = strong_etag(headers);
    validator_on_disk = version.validator;
    replace_file(files.record, partial_version_text(version));
  };
  const std::string shown = printable(text_field(item, "name"));
  try {
    http::Download done;
    try {
      const std::string url = address();
      if (resume.offset > 0)
        log_window(Level::Info, "Resuming download of " + shown + " at byte " + std::to_string(resume.offset) +
                                    " of " + std::to_string(*expect.size));
      expect.resume = resume;
      done = fetch(url, expect);
    } catch (const http::RangeError& e) {
      log_window(Level::Info, "Download of " + shown + " starts again from its first byte: " + printable(e.what()));
      remove_quietly(files.record);
      resume.offset = 0;
      resume.if_range.clear();
      validator_on_disk.clear();
      expect.resume = resume;
      done = fetch(address(), expect);
    }
    remove_quietly(files.record);
    return done;
  } catch (...) {
    // The record goes with its file: a failure that removed the file leaves nothing to continue,
    // and bytes without a strong validator cannot be continued.
    if (validator_on_disk.empty()) remove_quietly(files.data);
    if (!lfs::exists(files.data, ec)) remove_quietly(files.record);
    throw;
  }
}

}  // namespace

PartialFiles new_partial_files(const std::filesystem::path& folder) {
  return {folder / agent_temp_name(), folder / agent_temp_name()};
}

std::optional<PartialFiles> find_partial(const std::filesystem::path& folder, const std::string& local_name) {
  std::optional<PartialFiles> found;
  try {
    each_partial_record(folder, [&](const std::filesystem::path& record, const PartialVersion& version) {
      if (version.name != local_name) return false;
      const std::filesystem::path data = folder / version.file;
      if (!is_plain_file(data)) return false;
      found = PartialFiles{data, record};
      return true;
    });
  } catch (const std::exception&) {
  }
  return found;
}

std::string partial_version_text(const PartialVersion& v) {
  nlohmann::ordered_json j = {{"kind", "unfinished download"}, {"uuid", v.uuid},         {"timestamp", v.timestamp},
                              {"filesize", v.filesize},        {"name", v.name},         {"validator", v.validator},
                              {"file", v.file}};
  return j.dump();
}

std::optional<PartialVersion> parse_partial_version(const std::string& text) {
  const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!j.is_object() || text_or_empty(j, "kind") != "unfinished download") return std::nullopt;
  for (const char* key : {"uuid", "timestamp", "name", "validator", "file"})
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  const auto size = document_size(j);
  // The file is one of the agent's temporary names beside the record, nothing else.
  if (!size || !is_agent_temp_name(j["file"].get<std::string>())) return std::nullopt;
  return PartialVersion{j["uuid"], j["timestamp"], *size, j["name"], j["validator"], j["file"]};
}

std::uint64_t resume_offset(const std::optional<PartialVersion>& kept, std::uint64_t kept_bytes,
                            const nlohmann::ordered_json& document, const std::string& local_name) {
  const auto size = document_size(document);
  if (!kept || !size || *size <= kResumableSize) return 0;
  if (kept->uuid != text_or_empty(document, "uuid") || kept->uuid.empty() || kept->timestamp != text_or_empty(document, "timestamp") ||
      kept->filesize != *size || kept->name != local_name || !http::is_strong_etag(kept->validator))
    return 0;
  return kept_bytes > 0 && kept_bytes < *size ? kept_bytes : 0;
}

bool is_resumable_partial(const std::filesystem::path& file, double max_age_days) {
  try {
    const std::filesystem::path dir = file.parent_path();
    std::filesystem::path data;
    // Either the record itself, which names its file, or a file that a record names.
    if (const auto version = read_partial_version(file)) {
      data = dir / version->file;
    } else {
      each_partial_record(dir, [&](const std::filesystem::path&, const PartialVersion& v) {
        if (v.file != file.filename().string()) return false;
        data = file;
        return true;
      });
    }
    if (data.empty() || !is_plain_file(data)) return false;
    const std::int64_t written = modification_seconds(data);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<double>(now - written) <= max_age_days * 86400.0;
  } catch (const std::exception&) {
  }
  return false;
}

std::optional<std::uint64_t> document_size(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("filesize");
  if (it == record.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Covers non-negative values stored as signed integers, as JSON built in code may hold them. -1,
  // 12.0 and "12" all yield no size.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool is_complete_document(const nlohmann::ordered_json& record) {
  const auto size = document_size(record);
  if (!size) return false;
  if (!record.contains("state")) return true;
  const std::string state = state_of(record);
  if (state == "PENDING_UPLOAD") return false;
  // An empty document needs a state that confirms it: size 0 with an unknown state is refused,
  // while size 10 with the same state is accepted.
  return *size > 0 || state == "AVAILABLE" || state == "PARSING_SUCCESS";
}

std::string make_windows_safe(const std::string& filename) { return rules::safe_form(filename); }

void download_file(const http::Config& net, const std::string& baseUrl, const nlohmann::ordered_json& item,
                   const std::filesystem::path& root, const http::Headers& hed, std::int64_t modification_time,
                   bool isUpdate) {
  const std::string name = text_field(item, "name");
  check_file_name(name);
  const http::Expect expect = expected(item, modification_time, isUpdate);
  // The key headers go with this request to the service; the storage GET below is built without
  // them.
  auto answer = http::request(net, http::post(address_request_url(baseUrl, item), hed));
  answer.raise_for_status();
  const std::string address = download_address(answer.json());

  http::Options options = http::Options::agent(net);
  options.implicit_headers = false;
  options.with_storage_limits();
  http::Client storage(std::move(options));
#ifdef _WIN32
  // Windows takes no ':' or '?' in a file name, and reads "a:b" as the stream b of file a.
  const std::string local_name = make_windows_safe(name);
#else
  const std::string& local_name = name;
#endif
  bool first = true;
  fetch_document(
      item, root, local_name, expect,
      [&] {
        // The first call hands out the address already obtained above; a call after a RangeError
        // asks the service for a new one.
        if (first) {
          first = false;
          return address;
        }
        auto again = http::request(net, http::post(address_request_url(baseUrl, item), hed));
        again.raise_for_status();
        return download_address(again.json());
      },
      [&](const std::string& url, const http::Expect& e) {
        return storage.download(http::get(url), root / local_name, e);
      });
}

bool download_file_async(http::Pool& pool, const std::string& baseUrl, const nlohmann::ordered_json& item,
                         const std::filesystem::path& path, const http::Headers& hed, std::int64_t timestamp,
                         bool isUpdate, ReplaceCheck* check) {
  const std::string name = printable(text_or_empty(item, "name"));  // as the service gave it, escaped for the log
  try {
    if (!is_complete_document(item))
      throw std::runtime_error("the cloud does not hold the whole document (state \"" + printable(state_of(item)) +
                               "\", filesize " + (item.is_object() && item.contains("filesize")
                                                        ? printable(item["filesize"].dump())
                                                        : std::string("missing")) +
                               ")");
    http::Expect expect = expected(item, timestamp, isUpdate);
    if (check) expect.keep_replaced = check->seen;
    const std::string local_name = make_windows_safe(text_field(item, "name"));
    const auto address = [&] {
      auto answer = pool.perform(http::post(address_request_url(baseUrl, item), hed));
      answer.raise_for_status();
      std::string url = download_address(answer.json());
      log_window(Level::Info, "Obtained download URL for " + name);
      check_file_name(local_name);
      return url;
    };
    const auto target = path / local_name;
    // The storage connections of the phase's pool stay open for its next transfers.
    http::Pool& storage = pool.storage();
    const http::Download written = fetch_document(
        item, path, local_name, expect, address,
        [&](const std::string& url, const http::Expect& e) { return storage.download(http::get(url), target, e); });
    if (check) {
      check->placement = written.placement;
      if (!written.placement.placed) {
        // The file that stood there went aside and the new one did not follow (the caller
        // keeps what went aside): nothing was downloaded into place.
        log_window(Level::Warning, "download: " + printable(target.string()) +
                                       " could not be put in place: it is downloaded again at a later pass");
        return false;
      }
      if (written.placement.checked_before) {
        static std::once_flag said;
        std::call_once(said, [&] {
          log_window(Level::Info, "download: the file system of " + printable(path.string()) +
                                      " cannot exchange two files in one step: a file is compared with what was "
                                      "seen just before it is replaced");
        });
      }
    }
    log_window(Level::Info, "Successfully downloaded " + name + " (" + std::to_string(written.bytes) + " bytes)");
    return true;
  } catch (const http::TargetBusy&) {
    log_window(Level::Warning, "download: " + printable((path / make_windows_safe(text_or_empty(item, "name"))).string()) +
                                   " is open in another program: it is replaced at a later pass");
  } catch (const http::TransportError& e) {
    log_window(Level::Error, "Network error while downloading " + name);
    log_window(Level::Error, printable(e.what()));
  } catch (const http::StatusError& e) {
    log_window(Level::Error, "Network error while downloading " + name);
    log_window(Level::Error, printable(e.what()));
  } catch (const std::exception& e) {
    log_window(Level::Error, "Unexpected error while downloading file: " + name);
    log_window(Level::Error, std::string(": ") + printable(e.what()));
  }
  return false;
}

}  // namespace zarvo
