#include "fielddata/position.h"

#include <cctype>
#include <stdexcept>

#include "client/getProject.h"
#include "client/http.h"
#include "platform/tcp.h"
#include "shell/shared.h"
#include "ui/logger.h"

namespace zarvo {

std::string feed_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0x0f];
        }
    }
  }
  return out;
}

std::optional<std::vector<std::string>> position_numbers(std::string_view text) {
  auto at = text.find(kAntennaMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view window = text.substr(at + kAntennaMarker.size(), kPositionWindow);

  // Leftmost matches of \d+\.\d+ (the text is ASCII: escapes replace every other byte).
  // A run of digits followed by a point and a digit is one number; the scan then goes on
  // behind its last digit, so "1.2.3" gives "1.2" only, as a regex scan would.
  auto digit = [&](std::size_t i) { return i < window.size() && std::isdigit(static_cast<unsigned char>(window[i])); };
  std::vector<std::string> numbers;
  std::size_t i = 0;
  while (i < window.size()) {
    if (!digit(i)) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (digit(i)) ++i;
    if (i < window.size() && window[i] == '.' && digit(i + 1)) {
      ++i;
      while (digit(i)) ++i;
      numbers.emplace_back(window.substr(start, i - start));
    }
    // A run without a fraction is no number; a later digit run starts a new try.
  }
  return numbers;
}

std::optional<std::vector<std::string>> getPositionNavi(const std::string& address, int port,
                                                        double timeout_seconds) {
  std::string bytes;
  try {
    bytes = tcp::receive_once(address, port, kFeedReadMax, timeout_seconds);
  } catch (const tcp::Error& e) {
    log_window(Level::Debug, std::string("GNSS feed: ") + e.what());
    return std::nullopt;
  }
  return position_numbers(feed_text(bytes));
}

std::string format_number_list(const std::vector<std::string>& numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) out += ", ";
    out += "'" + numbers[i] + "'";
  }
  return out + "]";
}

void getMachinePosition(const std::string& software) {
  if (software == "GEO") return;

  auto numbers = getPositionNavi(shared.local_ip, shared.port, shared.gnss_timeout);
  if (!numbers) {
    log_window(Level::Error,
               "Unable to obtain ZARVO-NAVI GNSS position: TCP connection refused by target machine, check the IP "
               "and Port in zarvo-pilot-data/ZARVO-Navi/UserConfig.xml");
    return;
  }
  if (numbers->size() < 2) {
    throw std::runtime_error("GNSS position incomplete: " + std::to_string(numbers->size()) +
                             " of 2 coordinates in the feed after the antenna marker");
  }
  http::Params report{{"northing", (*numbers)[1]}, {"easting", (*numbers)[0]}};

  if (shared.machineUUID.empty()) {
    log_window(Level::Error, "shared.machineUUID not defined. The GNSS position cannot be post to Infrakit.");
    return;
  }
  auto answer = http::request(http::post_form(shared.baseUrl + "/v1/equipment/" + shared.machineUUID + "/position",
                                              std::move(report), shared.hed));
  if (answer.status == 200) {
    log_window(Level::Info, "GNSS position has been successfully uploaded to the Infrakit: " + format_number_list(*numbers));
  } else {
    log_window(Level::Error,
               "The excavator's position from GNSS is known, but uploading to the infrakit was not successful.<Response [" +
                   std::to_string(answer.status) + "]>");
  }
}

}  // namespace zarvo
