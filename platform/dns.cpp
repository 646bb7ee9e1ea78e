#include "platform/dns.h"

#include <mutex>

namespace zarvo {

namespace {
std::mutex command_mutex;
std::vector<std::string> command_override;
}  // namespace

std::vector<std::string> resolver_flush_command() {
  std::lock_guard lock(command_mutex);
  if (!command_override.empty()) return command_override;
  return default_resolver_flush_command();
}

void set_resolver_flush_command(std::vector<std::string> argv) {
  std::lock_guard lock(command_mutex);
  command_override = std::move(argv);
}

std::string shown_command(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace zarvo
