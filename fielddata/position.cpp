#include "fielddata/position.h"

#include <cctype>
#include <sstream>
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

namespace {

std::string feed_address(const std::string& address, int port) {
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

std::string seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

FeedFailure failure_of(const tcp::Error& e) {
  switch (e.kind()) {
    case tcp::Error::Kind::Refused: return FeedFailure::Refused;
    case tcp::Error::Kind::TimedOut: return FeedFailure::NoConnection;
    case tcp::Error::Kind::Reset: return FeedFailure::Reset;
    case tcp::Error::Kind::Other: break;
  }
  return FeedFailure::Other;
}

// How much of a text that was not understood the log line shows.
constexpr std::size_t kShownFeedText = 60;

const char* const kCheckAddress = "check the IP and Port in zarvo-pilot-data/ZARVO-Navi/UserConfig.xml";

}  // namespace

FeedReading read_position_feed(const std::string& address, int port, double timeout_seconds) {
  FeedReading reading;
  tcp::Received got;
  try {
    // The feed may write its text in pieces: read until the window after the marker is whole.
    got = tcp::receive_until(address, port, kFeedReadMax, timeout_seconds,
                             [](std::string_view bytes) { return position_window_complete(feed_text(bytes)); });
  } catch (const tcp::Error& e) {
    reading.failure = failure_of(e);
    reading.detail = e.what();
    return reading;
  }
  if (got.end == tcp::Received::End::TimedOut)
    log_window(Level::Debug, "GNSS feed: the time limit ended the read after " + std::to_string(got.bytes.size()) +
                                 " bytes");
  reading.bytes = got.bytes.size();
  reading.text = feed_text(got.bytes);
  reading.numbers = position_numbers(reading.text, got.end != tcp::Received::End::Closed &&
                                                       got.end != tcp::Received::End::Complete);
  if (!reading.numbers) {
    if (!got.bytes.empty())
      reading.failure = FeedFailure::NotUnderstood;
    else
      reading.failure = got.end == tcp::Received::End::TimedOut ? FeedFailure::Silent : FeedFailure::Closed;
  }
  return reading;
}

std::optional<std::vector<std::string>> getPositionNavi(const std::string& address, int port,
                                                        double timeout_seconds) {
  return read_position_feed(address, port, timeout_seconds).numbers;
}

std::string feed_failure_text(const FeedReading& reading, const std::string& address, int port,
                              double timeout_seconds) {
  const std::string feed = "the feed at " + feed_address(address, port);
  switch (reading.failure) {
    case FeedFailure::None:
      break;
    case FeedFailure::Refused:
      return std::string("TCP connection refused by target machine, ") + kCheckAddress;
    case FeedFailure::NoConnection:
      return "no connection to " + feed + " within " + seconds_text(timeout_seconds) + " s, " + kCheckAddress;
    case FeedFailure::Silent:
      return feed + " accepted the connection but sent nothing within " + seconds_text(timeout_seconds) + " s";
    case FeedFailure::Closed:
      return feed + " closed the connection without sending anything";
    case FeedFailure::Reset:
      return feed + " broke the connection off (" + reading.detail + ")";
    case FeedFailure::NotUnderstood: {
      // The feed text is ASCII with escapes (a quote is \'): safe to show in quotes.
      std::string shown = reading.text.substr(0, kShownFeedText);
      if (reading.text.size() > shown.size()) shown += "...";
      return "the text of " + feed + " was not understood: no " + std::string(kAntennaMarker) + " in the " +
             std::to_string(reading.bytes) + " bytes received ('" + shown + "')";
    }
    case FeedFailure::Other:
      return "the feed could not be read (" + reading.detail + "), " + kCheckAddress;
  }
  return "the feed gave no position";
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

  const FeedReading reading = read_position_feed(settings.local_ip, settings.port, settings.gnss_timeout);
  if (!reading.numbers) {
    log_window(Level::Error, "Unable to obtain ZARVO-NAVI GNSS position: " +
                                 feed_failure_text(reading, settings.local_ip, settings.port, settings.gnss_timeout));
    return;
  }
  const std::vector<std::string>& numbers = *reading.numbers;
  if (numbers.size() < 2) {
    // A feed cut short or still starting up: no position this time, the iteration goes on.
    log_window(Level::Error, "Unable to obtain ZARVO-NAVI GNSS position: the feed gave " +
                                 std::to_string(numbers.size()) + " of 2 coordinates after the antenna marker");
    return;
  }
  http::Params report{{"northing", numbers[1]}, {"easting", numbers[0]}};

  if (machineUUID.empty()) {
    log_window(Level::Error, "shared.machineUUID not defined. The GNSS position cannot be post to Infrakit.");
    return;
  }
  auto answer = http::request(net, http::post_form(settings.baseUrl + "/v1/equipment/" + machineUUID + "/position",
                                                   std::move(report), hed));
  if (answer.status == 200) {
    log_window(Level::Info, "GNSS position has been successfully uploaded to the Infrakit: " + format_number_list(numbers));
  } else {
    log_window(Level::Error,
               "The excavator's position from GNSS is known, but uploading to the infrakit was not successful.<Response [" +
                   std::to_string(answer.status) + "]>");
  }
}

}  // namespace zarvo
