/*
 * Keeps a count of seconds and passes that carries over from run to run. begin_pass loads the
 * stored figures once, adds a pass and writes both back; seconds and pass answer from memory. One
 * mutex covers all the state, and seconds_locked expects its caller to hold it, because locking
 * again would deadlock.
 */
#include "settings/running_time.h"

#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "platform/replace_file.h"

namespace zarvo {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

struct Stored {
  std::int64_t seconds = 0;
  std::uint64_t passes = 0;
};

// The stored counter; nothing when the file is missing; throws std::runtime_error with the
// fault when it is there and cannot be used.
std::optional<Stored> read_stored(const fs::path& file, Env& env) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a broken link goes on to read_file and does not
  // pass for a missing file.
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  std::string text;
  try {
    text = read_file(file, env);
  } catch (const std::system_error& e) {
    throw std::runtime_error(e.what());
  }
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) throw std::runtime_error("not a JSON object");
  const auto seconds = doc.find("seconds");
  const auto passes = doc.find("passes");
  if (seconds == doc.end() || !seconds->is_number_integer() || seconds->get<std::int64_t>() < 0)
    throw std::runtime_error("\"seconds\" is not a whole number of seconds");
  if (passes == doc.end() || !passes->is_number_unsigned())
    throw std::runtime_error("\"passes\" is not a whole number");
  return Stored{seconds->get<std::int64_t>(), passes->get<std::uint64_t>()};
}

}  // namespace

std::int64_t RunningTime::seconds_locked(Clock& clock) {
  const auto now = clock.steady();
  if (!started_) {
    started_ = true;
    since_ = now;
  }
  const auto ran = duration_cast<std::chrono::seconds>(now - since_).count();
  return base_ + (ran > 0 ? ran : 0);
}

std::uint64_t RunningTime::begin_pass(const fs::path& file, Clock& clock, Env& env) {
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    // Set before the read, so a damaged file is tried and warned of once per process; both
    // counters then stay at 0.
    loaded_ = true;
    try {
      if (const auto stored = read_stored(file, env)) {
        base_ = stored->seconds;
        pass_ = stored->passes;
      }
    } catch (const std::exception& e) {
      log_window(Level::Warning, "running_time: " + file.string() + " cannot be read (" + e.what() +
                                     "): the agent's running time counts from 0");
    }
    started_ = true;
    // Starts the measure anew even if seconds() had begun it, so the time before the first pass is
    // left out. With 3600 stored and 60 s gone since, the count is 3660.
    since_ = clock.steady();
  }
  // Stops at the largest value, where a plain increment would wrap to 0.
  if (pass_ < std::numeric_limits<std::uint64_t>::max()) ++pass_;
  const nlohmann::json doc = {{"seconds", seconds_locked(clock)}, {"passes", pass_}};
  try {
    replace_private_file(file, doc.dump() + "\n", env);
  } catch (const std::exception& e) {
    if (!write_failed_)
      log_window(Level::Warning, "running_time: " + file.string() + " cannot be written (" + e.what() +
                                     "): the running time is counted in memory only");
    // Never cleared: later passes try the write again but give no second warning.
    write_failed_ = true;
  }
  return pass_;
}

std::int64_t RunningTime::seconds(Clock& clock) {
  std::lock_guard lock(mutex_);
  return seconds_locked(clock);
}

std::uint64_t RunningTime::pass() const {
  std::lock_guard lock(mutex_);
  return pass_;
}

}  // namespace zarvo
