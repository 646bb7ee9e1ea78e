#include "client/download.h"

#include <stdexcept>

#include "client/getProject.h"
#include "shell/shared.h"
#include "ui/logger.h"

namespace zarvo {

namespace {

// A document name becomes one path component: anything that could leave the target folder
// or that the file system cannot name is refused.
void check_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
      (name.size() >= 2 && name[1] == ':'))
    throw std::invalid_argument("not a usable file name: \"" + name + "\"");
}

std::string download_address(const nlohmann::ordered_json& answer) {
  return text_field(answer, "downloadUrl");
}

std::string address_request_url(const nlohmann::ordered_json& item) {
  return shared.baseUrl + "/v1/document/" + text_field(item, "uuid") + "/async-download";
}

// What a download of `item` must be before it replaces its target.
http::Expect expected(const nlohmann::ordered_json& item, std::int64_t modification_time, bool isUpdate) {
  http::Expect e;
  e.size = document_size(item);
  if (!e.size) throw http::BodyError("document record without a whole-number \"filesize\"");
  if (isUpdate) e.modification_time = modification_time;
  return e;
}

std::string state_of(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return "";
  auto it = record.find("state");
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::optional<std::uint64_t> document_size(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("filesize");
  if (it == record.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool is_complete_document(const nlohmann::ordered_json& record) {
  const auto size = document_size(record);
  if (!size) return false;
  if (!record.contains("state")) return true;
  const std::string state = state_of(record);
  if (state == "PENDING_UPLOAD") return false;
  return *size > 0 || state == "AVAILABLE" || state == "PARSING_SUCCESS";
}

std::string make_windows_safe(const std::string& filename) {
  std::string out = filename;
  for (char& c : out) {
    switch (c) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': c = '_'; break;
      default: break;
    }
  }
  return out;
}

void download_file(const nlohmann::ordered_json& item, const std::filesystem::path& root, const http::Headers& hed,
                   std::int64_t modification_time, bool isUpdate) {
  const std::string name = text_field(item, "name");
  check_file_name(name);
  const http::Expect expect = expected(item, modification_time, isUpdate);
  auto answer = http::request(http::post(address_request_url(item), hed));
  answer.raise_for_status();
  const std::string address = download_address(answer.json());

  http::Options options = http::Options::agent();
  options.implicit_headers = false;
  options.with_storage_limits();
  http::Client storage(std::move(options));
#ifdef _WIN32
  // Windows takes no ':' or '?' in a file name, and reads "a:b" as the stream b of file a.
  storage.download(http::get(address), root / make_windows_safe(name), expect);
#else
  storage.download(http::get(address), root / name, expect);
#endif
}

bool download_file_async(http::Pool& pool, const nlohmann::ordered_json& item, const std::filesystem::path& path,
                         const http::Headers& hed, std::int64_t timestamp, bool isUpdate) {
  std::string name;  // as the service gave it, escaped for the log
  if (item.is_object())
    if (auto it = item.find("name"); it != item.end() && it->is_string()) name = printable(it->get<std::string>());
  try {
    if (!is_complete_document(item))
      throw std::runtime_error("the cloud does not hold the whole document (state \"" + printable(state_of(item)) +
                               "\", filesize " + (item.is_object() && item.contains("filesize")
                                                        ? printable(item["filesize"].dump())
                                                        : std::string("missing")) +
                               ")");
    const http::Expect expect = expected(item, timestamp, isUpdate);
    auto answer = pool.perform(http::post(address_request_url(item), hed));
    answer.raise_for_status();
    const std::string address = download_address(answer.json());
    log_window(Level::Info, "Obtained download URL for " + name);

    const std::string local_name = make_windows_safe(text_field(item, "name"));
    check_file_name(local_name);
    const auto target = path / local_name;
    http::Download written;
    {
      http::Pool storage(http::Options::storage());
      written = storage.download(http::get(address), target, expect);
    }
    log_window(Level::Info, "Successfully downloaded " + name + " (" + std::to_string(written.bytes) + " bytes)");
    return true;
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
