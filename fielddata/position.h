// The excavator's GNSS position: read once per iteration from the machine-control software's
// local TCP text feed and posted to the machine's equipment on the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http.h"
#include "settings/settings.h"

namespace zarvo {

// The marker after which the feed carries the left antenna's coordinates.
inline constexpr std::string_view kAntennaMarker = "GNNS_Antenne_Links\":X";
// How many characters after the marker hold the coordinates.
inline constexpr std::size_t kPositionWindow = 40;
// The feed is read until the position window is complete, at most this many bytes.
inline constexpr std::size_t kFeedReadMax = 64 * 1024;
// Default time limit of the connection and of the read, in seconds.
inline constexpr double kFeedTimeoutDefault = 5.0;

// The received bytes as text: printable ASCII stands for itself, a backslash is written as
// two backslashes, a single quote as backslash and quote, tab, line feed and carriage
// return as \t, \n, \r, and every other byte as \x and two lower-case hexadecimal digits.
std::string feed_text(std::string_view bytes);

// Whether `text` holds the marker and the whole window after it.
bool position_window_complete(std::string_view text);

// The numbers in the kPositionWindow characters after the first marker of `text`, left to
// right; absent when the text holds no marker. A number is digits, a decimal point or a
// decimal comma, digits ("\d+[.,]\d+"), with a minus sign directly before its digits kept
// (unless that sign follows a digit); a decimal comma is given as a point, so "512,125" is
// the number 512.125 and not skipped (which would make the next field the first number).
// `may_grow`: the text was cut before the window was complete (the feed's time limit), so a
// number that runs to its very end may be cut as well and is left out.
std::optional<std::vector<std::string>> position_numbers(std::string_view text, bool may_grow = false);

// Why a read of the feed gave no position window.
enum class FeedFailure {
  None,           // the text held the marker
  Refused,        // nothing listens at the address and port
  NoConnection,   // the connection was not made within the time limit
  Silent,         // connected, but nothing came within the time limit
  Closed,         // the feed closed the connection without sending anything
  Reset,          // the feed broke the connection off (reset, aborted)
  NotUnderstood,  // text came, but without the marker
  Other,          // a bad address or port, no route, a failed read
};

// One read of the feed: the numbers of the position window, or why there are none.
struct FeedReading {
  std::optional<std::vector<std::string>> numbers;  // absent when `failure` is not None
  FeedFailure failure = FeedFailure::None;
  std::size_t bytes = 0;  // bytes received
  std::string text;       // feed_text of the bytes received
  std::string detail;     // the socket's own words for a failed connection or read
};

// Connects to the feed and reads until the position window is complete, the feed closes, or
// `timeout_seconds` have passed (connection included), at most kFeedReadMax bytes; nothing is
// sent. Gives the numbers of the position window (possibly fewer than two), or why the read
// failed: the connection could not be made or a read failed, or the text holds no marker.
FeedReading read_position_feed(const std::string& address, int port, double timeout_seconds = kFeedTimeoutDefault);

// read_position_feed's numbers; absent when the read failed.
std::optional<std::vector<std::string>> getPositionNavi(const std::string& address, int port,
                                                        double timeout_seconds = kFeedTimeoutDefault);

// What the ERROR of a failed read says after "Unable to obtain ZARVO-NAVI GNSS position: ".
// A refused connection keeps the words "TCP connection refused by target machine, check the
// IP and Port in zarvo-pilot-data/ZARVO-Navi/UserConfig.xml"; a time-out, a closed or broken
// connection and a text without the marker say so, with the feed's address and port, the time
// limit or the start of what came.
std::string feed_failure_text(const FeedReading& reading, const std::string& address, int port,
                              double timeout_seconds);

// The position step of an iteration for the active software ("NAVI" or "GEO"). GEO does
// nothing. Otherwise reads the feed at the settings' local_ip and port and posts northing
// (second number) and easting (first number) to the equipment `machineUUID`. A feed
// that cannot be read (feed_failure_text), a position window with fewer than two numbers, an unknown equipment
// and a refused post are logged at ERROR and the iteration goes on; a post that gets no
// answer throws.
void getMachinePosition(const Settings& settings, const http::Config& net, const http::Headers& hed,
                        const std::string& machineUUID, const std::string& software);

// "['512.125', '734.5']": the numbers as the log shows them.
std::string format_number_list(const std::vector<std::string>& numbers);

}  // namespace zarvo
