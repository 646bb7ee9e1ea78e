// Common set-up of the account tests: settings with a temporary working folder for
// config.txt, a temporary hosts file and a harmless DNS flush command, a temporary
// XDG_CONFIG_HOME for the key file (put back afterwards), and the log capture.
#pragma once

#include <gtest/gtest.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zarvo::test {

// Stand-ins for the resolver flush: a command that succeeds doing nothing, and one that prints
// a line and ends with status 3. Windows has neither `true` nor a POSIX shell; its command
// interpreter does the same there.
#ifdef _WIN32
inline const std::vector<std::string> kFlushSucceeds = {"cmd", "/c", "exit 0"};
inline const std::vector<std::string> kFlushFailsWith3 = {"cmd", "/c", "echo denied& exit 3"};
#else
inline const std::vector<std::string> kFlushSucceeds = {"true"};
inline const std::vector<std::string> kFlushFailsWith3 = {"sh", "-c", "echo denied; exit 3"};
#endif

// Makes the calling thread obey file modes even as root: drops CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH and CAP_FOWNER from its effective set (capabilities are per thread)
// and raises them again on destruction.
#ifdef __linux__
class ObeyFileModes {
 public:
  ObeyFileModes() {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capget, &hdr, data_) != 0) return;
    saved_[0] = data_[0];
    saved_[1] = data_[1];
    constexpr unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    data_[0].effective &= ~mask;
    active_ = syscall(SYS_capset, &hdr, data_) == 0;
  }
  ~ObeyFileModes() {
    if (!active_) return;
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    syscall(SYS_capset, &hdr, saved_);
  }
  ObeyFileModes(const ObeyFileModes&) = delete;
  ObeyFileModes& operator=(const ObeyFileModes&) = delete;

 private:
  __user_cap_data_struct data_[2]{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};
#else
// Elsewhere a test runs with the rights it was given.
class ObeyFileModes {
 public:
  ObeyFileModes() {}
  ~ObeyFileModes() {}
  ObeyFileModes(const ObeyFileModes&) = delete;
  ObeyFileModes& operator=(const ObeyFileModes&) = delete;
};
#endif

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) saved_xdg_ = std::string(x);

    std::filesystem::create_directories(work());
    std::filesystem::create_directories(xdg());
    settings.workdir = work();
    settings.hosts_file = hosts();
    spit(hosts(), "127.0.0.1 localhost\n");
    ::setenv("XDG_CONFIG_HOME", xdg().string().c_str(), 1);
    settings.resolver_flush_command = kFlushSucceeds;
  }

  void TearDown() override {
    if (saved_xdg_)
      ::setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }

  std::filesystem::path work() const { return tmp_.path() / "work"; }
  std::filesystem::path xdg() const { return tmp_.path() / "xdg"; }
  std::filesystem::path hosts() const { return tmp_.path() / "hosts"; }
  std::filesystem::path config() const { return work() / "config.txt"; }
  std::filesystem::path key_file() const { return xdg() / "zarvo-infrakit" / "key"; }

  TempDir tmp_;
  LogCapture log_;
  Settings settings;

 private:
  std::optional<std::string> saved_xdg_;
};

}  // namespace zarvo::test
