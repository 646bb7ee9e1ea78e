#include "fielddata/position.h"

#include <cctype>
#include <stdexcept>

#include "client/getProject.h"
#include "client/http.h"
#include "platform/tcp.h"
#include "log/logger.h"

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

bool position_window_complete(std::string_view text) {
  auto at = text.find(kAntennaMarker);
  return at != std::string_view::npos && text.size() - (at + kAntennaMarker.size()) >= kPositionWindow;
}

std::optional<std::vector<std::string>> position_numbers(std::string_view text, bool may_grow) {
  auto at = text.find(kAntennaMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view window = text.substr(at + kAntennaMarker.size(), kPositionWindow);
  const bool window_cut = may_grow && window.size() < kPositionWindow;

  // Leftmost matches of -?\d+[.,]\d+ (the text is ASCII: escapes replace every other byte).
  // A run of digits followed by a point or comma and a digit is one number; the scan then
  // goes on behind its last digit, so "1.2.3" gives "1.2" only, as a regex scan would.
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
    if (i < window.size() && (window[i] == '.' || window[i] == ',') && digit(i + 1)) {
      ++i;
      while (digit(i)) ++i;
      if (window_cut && i == window.size()) break;  // may go on in bytes not received
      // The sign belongs to the number: "X -512.125" is west of the origin, not east.
      const bool negative = start > 0 && window[start - 1] == '-' && !(start > 1 && digit(start - 2));
      std::string number(window.substr(start, i - start));
      for (char& c : number)
        if (c == ',') c = '.';
      numbers.push_back(negative ? "-" + number : number);
    }
    // A run without a fraction is no number; a later digit run starts a new try.
  }
  return numbers;
}

std::optional<std::vector<std::string>> getPositionNavi(const std::string& address, int port,
                                                        double timeout_seconds) {
  tcp::Received got;
  try {
    // The feed may write its text in pieces: read until the window after the marker is whole.
    got = tcp::receive_until(address, port, kFeedReadMax, timeout_seconds,
                             [](std::string_view bytes) { return position_window_complete(feed_text(bytes)); });
  } catch (const tcp::Error& e) {
    log_window(Level::Debug, std::string("GNSS feed: ") + e.what());
    return std::nullopt;
  }
  if (got.end == tcp::Received::End::TimedOut)
    log_window(Level::Debug, "GNSS feed: the time limit ended the read after " + std::to_string(got.bytes.size()) +
                                 " bytes");
  return position_numbers(feed_text(got.bytes), got.end != tcp::Received::End::Closed &&
                                                    got.end != tcp::Received::End::Complete);
}

std::string format_number_list(const std::vector<std::string>& numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) out += ", ";
    out += "'" + numbers[i] + "'";
  }
  return out + "]";
}

void getMachinePosition(const Settings& settings, const http::Config& net, const http::Headers& hed,
                        const std::string& machineUUID, const std::string& software) {
  if (software == "GEO") return;

  auto numbers = getPositionNavi(settings.local_ip, settings.port, settings.gnss_timeout);
  if (!numbers) {
    log_window(Level::Error,
               "Unable to obtain ZARVO-NAVI GNSS position: TCP connection refused by target machine, check the IP "
               "and Port in zarvo-pilot-data/ZARVO-Navi/UserConfig.xml");
    return;
  }
  if (numbers->size() < 2) {
    // A feed cut short or still starting up: no position this time, the iteration goes on.
    log_window(Level::Error, "Unable to obtain ZARVO-NAVI GNSS position: the feed gave " +
                                 std::to_string(numbers->size()) + " of 2 coordinates after the antenna marker");
    return;
  }
  http::Params report{{"northing", (*numbers)[1]}, {"easting", (*numbers)[0]}};

  if (machineUUID.empty()) {
    log_window(Level::Error, "shared.machineUUID not defined. The GNSS position cannot be post to Infrakit.");
    return;
  }
  auto answer = http::request(net, http::post_form(settings.baseUrl + "/v1/equipment/" + machineUUID + "/position",
                                                   std::move(report), hed));
  if (answer.status == 200) {
    log_window(Level::Info, "GNSS position has been successfully uploaded to the Infrakit: " + format_number_list(*numbers));
  } else {
    log_window(Level::Error,
               "The excavator's position from GNSS is known, but uploading to the infrakit was not successful.<Response [" +
                   std::to_string(answer.status) + "]>");
  }
}

}  // namespace zarvo
