// The GNSS feed: the received bytes as text, and the numbers after the antenna marker.
#include <cstdlib>
#include <string>

#include "fielddata/position.h"
#include "support.h"

using namespace zarvo;

namespace {

// A number as the position window gives it: an optional minus sign, digits, a point, digits.
bool is_number(std::string n) {
  if (!n.empty() && n.front() == '-') n.erase(0, 1);
  const auto dot = n.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == n.size()) return false;
  for (std::size_t i = 0; i < n.size(); ++i)
    if (i != dot && (n[i] < '0' || n[i] > '9')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = feed_text(fuzz::text(data, size));
  // The log shows this text: printable ASCII only, whatever came over the wire.
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) std::abort();
  const auto numbers = position_numbers(text);
  if (!numbers) {
    if (text.find(kAntennaMarker) != std::string::npos) std::abort();
    return 0;
  }
  std::size_t digits = 0;
  for (const auto& n : *numbers) {
    if (!is_number(n)) std::abort();
    digits += n.size();
  }
  // Every number lies inside the window after the marker.
  if (digits > kPositionWindow) std::abort();
  format_number_list(*numbers);
  return 0;
}
