// The excavator's GNSS position: read once per iteration from the machine-control software's
// local TCP text feed and posted to the machine's equipment on the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// The marker after which the feed carries the left antenna's coordinates.
inline constexpr std::string_view kAntennaMarker = "GNNS_Antenne_Links\":X";
// How many characters after the marker hold the coordinates.
inline constexpr std::size_t kPositionWindow = 40;
// The one read of the feed takes at most this many bytes.
inline constexpr std::size_t kFeedReadMax = 1024;
// Default time limit of the connection and of the read, in seconds.
inline constexpr double kFeedTimeoutDefault = 5.0;

// The received bytes as text: printable ASCII stands for itself, a backslash is written as
// two backslashes, a single quote as backslash and quote, tab, line feed and carriage
// return as \t, \n, \r, and every other byte as \x and two lower-case hexadecimal digits.
std::string feed_text(std::string_view bytes);

// The numbers ("\d+\.\d+", left to right) in the kPositionWindow characters after the first
// marker of `text`; absent when the text holds no marker.
std::optional<std::vector<std::string>> position_numbers(std::string_view text);

// Connects to the feed, receives once (at most kFeedReadMax bytes), closes, and returns the
// numbers of the position window (possibly empty). Absent when anything fails: the
// connection is refused, the connection or the read exceeds `timeout_seconds`, the read
// fails, or the text holds no marker.
std::optional<std::vector<std::string>> getPositionNavi(const std::string& address, int port,
                                                        double timeout_seconds = kFeedTimeoutDefault);

// The position step of an iteration for the active software ("NAVI" or "GEO"). GEO does
// nothing. Otherwise reads the feed at shared.local_ip and shared.port and posts northing
// (second number) and easting (first number) to the equipment shared.machineUUID. A feed
// that cannot be read, an unknown equipment and a refused post are logged at ERROR and the
// iteration goes on; fewer than two numbers, or a post that gets no answer, throw.
void getMachinePosition(const std::string& software);

// "['512.125', '734.5']": the numbers as the log shows them.
std::string format_number_list(const std::vector<std::string>& numbers);

}  // namespace zarvo
