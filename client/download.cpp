#include "client/download.h"

#include <chrono>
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

void set_modification_time(const std::filesystem::path& file, std::int64_t seconds) {
  using namespace std::chrono;
  std::filesystem::last_write_time(file, file_clock::from_sys(sys_seconds(std::chrono::seconds(seconds))));
}

}  // namespace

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
  auto answer = http::request(http::post(address_request_url(item), hed));
  answer.raise_for_status();
  const std::string address = download_address(answer.json());

  http::Options options = http::Options::agent();
  options.implicit_headers = false;
  options.timeouts = http::Options::storage().timeouts;
  http::Client storage(std::move(options));
  const auto target = root / name;
  storage.download(http::get(address), target);
  if (isUpdate) set_modification_time(target, modification_time);
}

bool download_file_async(http::Pool& pool, const nlohmann::ordered_json& item, const std::filesystem::path& path,
                         const http::Headers& hed, std::int64_t timestamp, bool isUpdate) {
  std::string name;
  if (item.is_object())
    if (auto it = item.find("name"); it != item.end() && it->is_string()) name = it->get<std::string>();
  try {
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
      written = storage.download(http::get(address), target);
    }
    log_window(Level::Info, "Successfully downloaded " + name + " (" + std::to_string(written.bytes) + " bytes)");
    if (isUpdate) set_modification_time(target, timestamp);
    return true;
  } catch (const http::TransportError& e) {
    log_window(Level::Error, "Network error while downloading " + name);
    log_window(Level::Error, e.what());
  } catch (const http::StatusError& e) {
    log_window(Level::Error, "Network error while downloading " + name);
    log_window(Level::Error, e.what());
  } catch (const std::exception& e) {
    log_window(Level::Error, "Unexpected error while downloading file: " + name);
    log_window(Level::Error, std::string(": ") + e.what());
  }
  return false;
}

}  // namespace zarvo
