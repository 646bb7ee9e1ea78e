// TCP client sockets.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo::tcp {

// A connection that could not be made or read. what() says which, e.g.
// "connect to 127.0.0.1:10040: Connection refused" or "read from 127.0.0.1:10040: timed out";
// kind() says what happened, as far as a caller tells its reader.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    Refused,   // nothing listens at the address and port
    TimedOut,  // the connection or the read took longer than allowed
    Reset,     // the peer broke the connection off (reset or aborted)
    Other,     // a bad address or port, no route, a failure of the socket itself
  };
  explicit Error(const std::string& what, Kind kind = Kind::Other) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Connects to `address` (a numeric IPv4 or IPv6 address) and `port`, receives once (whatever
// the first read delivers, at most `max_bytes`; empty when the peer closes without sending),
// and closes the connection. Nothing is sent. The connection and the read each take at most
// `timeout_seconds`; exceeding either throws Error, as does every other failure.
std::string receive_once(const std::string& address, int port, std::size_t max_bytes, double timeout_seconds);

// What receive_until() got and why it stopped.
struct Received {
  std::string bytes;
  enum class End { Complete, Closed, Full, TimedOut } end = End::Complete;
};

// Connects as receive_once() does, then reads piece by piece until `complete` holds for
// everything received so far, the peer closes, `max_bytes` are in, or `timeout_seconds` have
// passed since the call began (connection included). A time-out while reading is no failure:
// what came is returned. Throws Error when the connection cannot be made (refused, timed out)
// or a read fails.
Received receive_until(const std::string& address, int port, std::size_t max_bytes, double timeout_seconds,
                       const std::function<bool(std::string_view)>& complete);

}  // namespace zarvo::tcp
