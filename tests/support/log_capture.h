// Captures what the agent logs and notifies, through the real channels: logging is set up
// into a temporary "logs" folder at DEBUG, and lines() drains the queue and reads the file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zarvo::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class LogCapture {
 public:
  LogCapture();  // also empties the log and notification channels
  // Every line of the log file so far (after a drain), without the time stamp:
  // "INFO - text". A message that ends with a line break gives an empty line after it.
  std::vector<std::string> lines();
  // Only the messages ("text") of the lines, in order.
  std::vector<std::string> messages();
  bool contains(const std::string& line);  // exact "LEVEL - text" line
  // Takes every queued notification text.
  std::vector<std::string> notifications();
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::vector<std::string> notified_;
};

}  // namespace zarvo::test
