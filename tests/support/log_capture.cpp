/*
 * Gives a test its own temporary folder and reads back what was logged there. lines() parses the
 * log file afresh at each call, and messages() and contains() build on it.
 */
#include "support/log_capture.h"

#include <random>

#include "support/files.h"
#include "log/logger.h"

namespace zarvo::test {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("zarvo-test-" + std::to_string(rd()));
    // False means the name is taken, so another number is tried; other errors throw.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
}

TempDir::~TempDir() {
  // Owner rights are added back in case a test removed them from the folder; the error code keeps
  // the destructor from throwing.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() {
  clear_log_channels();
  setup_logging(dir_.path() / "logs", Level::Debug);
}

std::vector<std::string> LogCapture::lines() {
  poll_messages();
  const std::string all = slurp(log_file_path());
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < all.size()) {
    auto end = all.find("\r\n", pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    pos = end + 2;
    // "YYYY-MM-DD HH:MM:SS,mmm - " is 26 characters.
    out.push_back(line.size() >= 26 && line[23] == ' ' && line[24] == '-' ? line.substr(26) : line);
  }
  return out;
}

std::vector<std::string> LogCapture::messages() {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    // Cuts at the first " - " only, so "ERROR - a - b" gives "a - b".
    auto dash = l.find(" - ");
    out.push_back(dash == std::string::npos ? l : l.substr(dash + 3));
  }
  return out;
}

bool LogCapture::contains(const std::string& line) {
  for (auto& l : lines())
    if (l == line) return true;
  return false;
}

// Taking empties the channel, so notified_ gathers the texts and repeated calls return the earlier
// ones too.
std::vector<std::string> LogCapture::notifications() {
  while (auto n = notification_channel().try_take()) notified_.push_back(*n);
  return notified_;
}

}  // namespace zarvo::test
