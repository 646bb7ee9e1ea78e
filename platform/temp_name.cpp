/*
 * Builds and recognises names from the same three constants, so the two sides agree on prefix,
 * digit count and suffix; the random overload only draws 64 bits and hands them to the other.
 */
#include "platform/temp_name.h"

#include <cstdint>
#include <random>

namespace zarvo {

namespace {
constexpr std::string_view kPrefix = ".zarvo-partial.";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kDigits = 16;
}  // namespace

std::string agent_temp_name(std::uint64_t bits) {
  static const char hex[] = "0123456789abcdef";
  std::string out(kPrefix);
  // The lowest four bits come first: 0x1f gives "f1" and then fourteen zeros.
  for (std::size_t i = 0; i < kDigits; ++i, bits >>= 4) out += hex[bits & 15];
  out += kSuffix;
  return out;
}

std::string agent_temp_name() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return agent_temp_name(gen());
}

bool is_agent_temp_name(std::string_view name) {
  if (name.size() != kPrefix.size() + kDigits + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  for (const char c : name.substr(kPrefix.size(), kDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace zarvo
