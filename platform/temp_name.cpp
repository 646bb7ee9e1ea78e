#include "platform/temp_name.h"

#include <cstdint>
#include <random>

namespace zarvo {

namespace {
constexpr std::string_view kPrefix = ".zarvo-partial.";
constexpr std::string_view kAsidePrefix = ".zarvo-aside.";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kDigits = 16;

std::string name_of(std::string_view prefix, std::uint64_t bits) {
  static const char hex[] = "0123456789abcdef";
  std::string out(prefix);
  for (std::size_t i = 0; i < kDigits; ++i, bits >>= 4) out += hex[bits & 15];
  out += kSuffix;
  return out;
}

std::uint64_t random_bits() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

bool has_shape(std::string_view prefix, std::string_view name) {
  if (name.size() != prefix.size() + kDigits + kSuffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  for (const char c : name.substr(prefix.size(), kDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

std::string agent_temp_name(std::uint64_t bits) { return name_of(kPrefix, bits); }

std::string agent_temp_name() { return name_of(kPrefix, random_bits()); }

bool is_agent_temp_name(std::string_view name) { return has_shape(kPrefix, name); }

std::string agent_aside_name() { return name_of(kAsidePrefix, random_bits()); }

bool is_agent_aside_name(std::string_view name) { return has_shape(kAsidePrefix, name); }

}  // namespace zarvo
