#include "client/upload.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/clock.h"
#include "ui/logger.h"

namespace zarvo {

namespace fs = std::filesystem;

std::int64_t modify_date(const fs::path& path) {
  const auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  // duration_cast truncates toward zero, which is the cut the service's "description" needs.
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

std::future<std::int64_t> async_modify_date(const fs::path& path) {
  return std::async(std::launch::async, [path] { return modify_date(path); });
}

std::uintmax_t getSize(const fs::path& path) { return fs::file_size(path); }

double backoff_seconds(int attempt) {
  if (attempt < 0) attempt = 0;
  return std::min(std::ldexp(1.0, std::min(attempt, 30)), 10.0);
}

void exponential_backoff(int attempt) {
  const double wait = backoff_seconds(attempt);
  log_file_only(Level::Info, "Waiting " + std::to_string(static_cast<long long>(wait)) + " sec. (attempt " +
                                 std::to_string(attempt + 1) + ")");
  clock().sleep(wait);
}

bool ensure_file_stability(const fs::path& path) {
  const std::string shown = path.string();
  for (int check = 0; check < kStabilityChecks; ++check) {
    const auto before = modify_date(path);
    exponential_backoff(check);
    const auto after = modify_date(path);
    if (before == after) {
      log_window(Level::Info, "File " + shown + " stabil.");
      return true;
    }
    log_window(Level::Warning, "File " + shown + " has changed in meantime " + std::to_string(check + 1) + ".");
  }
  log_window(Level::Error,
             "File " + shown + " is not stabil after " + std::to_string(kStabilityChecks) + " attempts.");
  return false;
}

std::map<std::string, std::string> service_header(const std::string& apiKey) {
  return {{"Authorization", "Bearer " + apiKey}};
}

}  // namespace zarvo
