// TCP client sockets.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace zarvo::tcp {

// A connection that could not be made or read. what() says which, e.g.
// "connect to 127.0.0.1:10040: Connection refused" or "read from 127.0.0.1:10040: timed out".
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Connects to `address` (a numeric IPv4 or IPv6 address) and `port`, receives once (whatever
// the first read delivers, at most `max_bytes`; empty when the peer closes without sending),
// and closes the connection. Nothing is sent. The connection and the read each take at most
// `timeout_seconds`; exceeding either throws Error, as does every other failure.
std::string receive_once(const std::string& address, int port, std::size_t max_bytes, double timeout_seconds);

}  // namespace zarvo::tcp
