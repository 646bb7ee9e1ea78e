/*
 * Picks the flush command and joins its words for messages; a blank inside a word is not quoted.
 */
#include "platform/dns.h"

namespace zarvo {

std::vector<std::string> resolver_flush_command(const std::vector<std::string>& configured) {
  return configured.empty() ? default_resolver_flush_command() : configured;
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
