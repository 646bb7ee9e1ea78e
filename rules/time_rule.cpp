/*
 * Turns the cloud's UTC timestamp text into whole seconds since the epoch and back. One parser
 * walks the text from left to right with a shared position that the small readers move on, and it
 * serves both accepted forms, with and without seconds. Text that fits neither form gives an empty
 * result or an exception, depending on the function called.
 */
#include "rules/time_rule.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace zarvo::rules {

using namespace std::chrono;

namespace {

// Reads `min`..`max` digits at `at`; false when there are fewer than `min`.
bool digits(const std::string& s, std::size_t& at, std::size_t min, std::size_t max, int& value) {
  std::size_t n = 0;
  value = 0;
  while (n < max && at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '9') value = value * 10 + (s[at + n++] - '0');
  at += n;
  return n >= min;
}

bool literal(const std::string& s, std::size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

std::optional<std::int64_t> parse_pattern(const std::string& s, bool with_seconds) {
  std::size_t at = 0;
  int y, mo, d, h, mi, sec = 0;
  if (!digits(s, at, 4, 4, y) || !literal(s, at, '-') || !digits(s, at, 1, 2, mo) || !literal(s, at, '-') ||
      !digits(s, at, 1, 2, d) || !literal(s, at, 'T') || !digits(s, at, 1, 2, h) || !literal(s, at, ':') ||
      !digits(s, at, 1, 2, mi))
    return std::nullopt;
  if (with_seconds && (!literal(s, at, ':') || !digits(s, at, 1, 2, sec))) return std::nullopt;
  // The whole text must be used up: "2024-05-03T08:15Z" fails the first form at the missing second
  // colon, then passes the second with 0 seconds.
  if (!literal(s, at, 'Z') || at != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February before they are converted. A leap second written as 60
  // is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const sys_seconds t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  return t.time_since_epoch().count();
}

}  // namespace

std::optional<std::int64_t> parse_cloud_time(const std::string& timestamp) {
  if (auto t = parse_pattern(timestamp, true)) return t;
  return parse_pattern(timestamp, false);
}

std::int64_t cloud_instant(const std::string& timestamp) {
  if (auto t = parse_cloud_time(timestamp)) return *t;
  throw std::invalid_argument("time data '" + timestamp +
                              "' does not match format '%Y-%m-%dT%H:%M:%SZ' or '%Y-%m-%dT%H:%MZ'");
}

std::string format_instant(std::int64_t instant) {
  const sys_seconds t{seconds{instant}};
  // floor rounds down before 1970 as well: instant -1 gives the day 1969-12-31 and a remainder of
  // 86399 seconds, printed as 23:59:59.
  const sys_days d = floor<days>(t);
  const year_month_day ymd{d};
  const hh_mm_ss<seconds> hms{t - d};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

}  // namespace zarvo::rules
