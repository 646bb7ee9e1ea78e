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

// Connects to the feed and reads until the position window is complete, the feed closes, or
// `timeout_seconds` have passed (connection included), at most kFeedReadMax bytes; nothing is
// sent. Returns the numbers of the position window (possibly fewer than two). Absent when the
// connection cannot be made or a read fails, or the text holds no marker.
std::optional<std::vector<std::string>> getPositionNavi(const std::string& address, int port,
                                                        double timeout_seconds = kFeedTimeoutDefault);

// The position step of an iteration for the active software ("NAVI" or "GEO"). GEO does
// nothing. Otherwise reads the feed at the settings' local_ip and port and posts northing
// (second number) and easting (first number) to the equipment `machineUUID`. A feed
// that cannot be read, a position window with fewer than two numbers, an unknown equipment
// and a refused post are logged at ERROR and the iteration goes on; a post that gets no
// answer throws.
void getMachinePosition(const Settings& settings, const http::Config& net, const http::Headers& hed,
                        const std::string& machineUUID, const std::string& software);

// "['512.125', '734.5']": the numbers as the log shows them.
std::string format_number_list(const std::vector<std::string>& numbers);

}  // namespace zarvo
