/*
 * Runs an HTTP or HTTPS server inside the process that imitates a project and document service,
 * keeping its data in one in-memory Model. Requests enter Impl::serve(), which sends control calls
 * to control() and gives the others an endpoint name, looks for a queued fault, lets answer() work
 * on the model unless the fault replaces the answer, and then journals and distorts the result.
 * The Server methods at the end read and change the same model directly. One non-recursive mutex
 * guards the model, journal, counters and faults, so code that holds it must not call a helper
 * that locks it again. The constructor sets up handlers and binds before it starts the listener
 * thread; stop() wakes waiting requests, ends the connections and joins that thread.
 */
#include "fake_infrakit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

// The library listens with a queue of 5 unless told otherwise; a burst of 100 connections
// then loses SYNs, which the clients send again only after 1, 3, 7, 15 s and more. Where
// the library is used as a header (the Windows build) this sets the queue; where it is a
// compiled library the queue is widened after the bind (widen_accept_queue below).
#ifndef CPPHTTPLIB_LISTEN_BACKLOG
#define CPPHTTPLIB_LISTEN_BACKLOG SOMAXCONN
#endif
#include <httplib.h>

#include "model.h"
#include "tls_certs.h"

namespace zarvo::fake {

namespace {

namespace fs = std::filesystem;

const char* kJson = "application/json";

// Seconds on the monotonic clock, which a change of the system time does not move. Processing
// delays are measured with it, so they run in real time even where opt.now supplies the time for
// timestamps.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Header names are matched with this. The casts to unsigned char are needed because std::tolower
// has undefined behaviour for negative char values.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Empty parts are dropped, so leading, doubled and trailing slashes make no difference:
// "/v1//projects/" gives {"v1", "projects"}, and "" or "/" gives an empty list.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Which endpoint a request is, and the identifier in its path.
struct Route {
  // Stays "unknown" when classify() finds no match. answer() turns that into a 404, but the
  // request is still counted and journaled, and a fault can be aimed at it, under this name.
  std::string endpoint = "unknown";
  // A uuid or a storage token; empty for endpoints that carry none in their path.
  std::string id;
};

// Turns method and path into the endpoint name that answer(), the faults, the counters and the
// journal compare as plain text, so a name changed here must change there too. Example: GET
// /kuura/v1/folder/abc/documents gives "GET /v1/folder/{uuid}/documents" with the id "abc".
Route classify(const std::string& method, const std::string& path) {
  Route r;
  if (path.rfind("/storage/", 0) == 0) {
    // 9 is the length of "/storage/". All that follows is the token, and it is kept even for a
    // method other than GET and PUT, where the endpoint stays "unknown".
    r.id = path.substr(9);
    if (method == "GET") r.endpoint = "GET storage";
    if (method == "PUT") r.endpoint = "PUT storage";
    return r;
  }
  // Searching backwards from position 0 can match only at the start, so this tests the prefix
  // without scanning the whole path.
  if (path.rfind("/kuura", 0) != 0) return r;
  std::vector<std::string> p = split_path(path.substr(6));
  // Matches the parts one by one and needs the same number of them; "*" accepts any single part.
  auto is = [&](std::initializer_list<const char*> want) {
    if (p.size() != want.size()) return false;
    std::size_t i = 0;
    for (const char* w : want) {
      if (std::string(w) != "*" && p[i] != w) return false;
      ++i;
    }
    return true;
  };
  // Stores the path part at id_at as the identifier; an index past the end leaves the identifier
  // empty.
  auto set = [&](const char* name, std::size_t id_at) {
    r.endpoint = name;
    if (id_at < p.size()) r.id = p[id_at];
  };
  // The patterns below have at most four parts, so index 99 is out of range for a matched path and
  // set() stores no id.
  const std::size_t none = 99;
  // No two of these patterns fit the same method and path, so the order of the branches does not
  // matter. A new pattern with "*" should keep that true or stand after the more specific one.
  if (method == "POST" && is({"apilogin.json"})) set("POST /apilogin.json", none);
  else if (method == "GET" && is({"v1"})) set("GET /v1", none);
  else if (method == "GET" && is({"v1", "projects"})) set("GET /v1/projects", none);
  else if (method == "GET" && is({"v1", "project", "*", "folders"})) set("GET /v1/project/{uuid}/folders", 2);
  else if (method == "GET" && is({"v1", "folder", "*", "documents"})) set("GET /v1/folder/{uuid}/documents", 2);
  else if (method == "POST" && is({"v1", "folder"})) set("POST /v1/folder", none);
  else if (method == "GET" && is({"v1", "user", "*"})) set("GET /v1/user/{uuid}", 2);
  else if (method == "GET" && is({"v1", "equipment", "by-project", "*"})) set("GET /v1/equipment/by-project/{uuid}", 3);
  else if (method == "POST" && is({"v1", "equipment"})) set("POST /v1/equipment", none);
  else if (method == "POST" && is({"v1", "equipment", "*", "position"})) set("POST /v1/equipment/{uuid}/position", 2);
  else if (method == "POST" && is({"v1", "logpoint"})) set("POST /v1/logpoint", none);
  else if (method == "POST" && is({"v1", "document", "async-upload"})) set("POST /v1/document/async-upload", none);
  else if (method == "POST" && is({"v1", "document", "*", "async-download"})) set("POST /v1/document/{uuid}/async-download", 2);
  else if (method == "POST" && is({"v1", "image", "async-upload"})) set("POST /v1/image/async-upload", none);
  else if (method == "GET" && is({"v1", "document", "*"})) set("GET /v1/document/{uuid}", 2);
  return r;
}

// True when `text` nests arrays and objects at most `limit` deep (strings not counted).
bool json_depth_within(const std::string& text, std::size_t limit) {
  // Counts in one pass without recursion, so deep input costs no stack. With a limit of 2, "[[1]]"
  // passes and "[[[" fails at its third bracket.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets behind it are still not counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for depth > 0 in this branch keeps an unmatched closing bracket from wrapping the
      // unsigned counter around to a huge value.
      --depth;
    }
  }
  return true;
}

// Writes compact JSON, and serve() depends on that: its InsertRecord fault looks for "documents":[
// with no space after the colon. Indented output here would make that fault miss its place.
void send_json(httplib::Response& res, int status, const ojson& body) {
  res.status = status;
  // Names come from clients and may hold bytes that are not UTF-8.
  res.set_content(body.dump(-1, ' ', false, ojson::error_handler_t::replace), kJson);
}

// The errorCode in the body repeats the HTTP status. The nested braces become a JSON object
// because each inner pair starts with a string.
void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, {{"status", false}, {"errorCode", status}, {"message", message}});
}

// The whole body with 200, chunked, so that a Range header of the request does not cut it.
void send_whole_body(httplib::Response& res, std::string bytes, int status = 200,
                     const std::string& type = "application/octet-stream") {
  // The bytes are shared with the lambda because the library calls it after this function and the
  // handler have returned.
  auto body = std::make_shared<std::string>(std::move(bytes));
  res.status = status;
  res.body.clear();
  const std::string content_type = type;  // may be the header about to go
  // Setting a header adds to those already there, so the old Content-Type has to go before the
  // provider brings its own.
  res.headers.erase("Content-Type");
  res.set_chunked_content_provider(content_type, [body](size_t offset, httplib::DataSink& sink) {
    // The first call writes everything from offset 0; the next one finds the offset at the end and
    // finishes the chunked body. An empty body is finished on the first call.
    if (offset < body->size()) sink.write(body->data() + offset, body->size() - offset);
    else sink.done();
    return true;
  });
}

// Ports are stored in network byte order. Sockets of other families give -1, which equals no bound
// TCP port.
int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

#ifdef _WIN32
using socket_handle = SOCKET;
constexpr int kShutBoth = SD_BOTH;
#else
using socket_handle = int;
constexpr int kShutBoth = SHUT_RDWR;
#endif

// Tells whether a handle is a connected socket with these ports. Handles that are not sockets fail
// the first query, and a listening socket fails the second because it has no peer, so the server's
// own listener never matches.
bool socket_on(socket_handle fd, int local_port, int peer_port) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
  // A negative peer_port accepts any peer, which stop() uses to find every connection of the
  // server.
  return port_of(local) == local_port && (peer_port < 0 || port_of(peer) == peer_port);
}

#ifndef _WIN32
// The descriptors this process holds open.
std::vector<int> open_descriptors() {
  // If the folder cannot be opened, the iterator is at its end at once and the list is empty. The
  // list may also hold the descriptor used for the listing itself, closed by the time callers
  // look; their socket queries then fail and pass over it.
  std::vector<int> out;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    try {
      // The entries are named after the descriptor numbers; a name that is not a number is
      // skipped.
      out.push_back(std::stoi(entry.path().filename().string()));
    } catch (const std::exception&) {
    }
  }
  return out;
}
#endif

// The connected sockets of this process whose local port is `local_port` (and whose peer
// port is `peer_port`, unless that is -1). The library does not hand out its sockets.
std::vector<socket_handle> sockets_on(int local_port, int peer_port) {
  // A client in the same process has the server's port as its peer port, not its local one, so the
  // search finds the server's end of a connection and not the client's.
  std::vector<socket_handle> out;
#ifdef _WIN32
  // Sockets are kernel handles, which are multiples of 4; a handle that is no socket fails
  // getsockname with WSAENOTSOCK.
  for (std::uintptr_t h = 4; h < (1u << 16); h += 4) {
    const auto fd = static_cast<socket_handle>(h);
    if (socket_on(fd, local_port, peer_port)) out.push_back(fd);
  }
#else
  for (int fd : open_descriptors())
    if (socket_on(fd, local_port, peer_port)) out.push_back(fd);
#endif
  return out;
}

// Ends the traffic but does not close the handle. The library still owns the descriptor and closes
// it; closing it here could let its number be reused while the library still works with it.
void shut_down(socket_handle fd) { ::shutdown(fd, kShutBoth); }

// A new folder of its own below the temporary folder, named `prefix` and a random part.
fs::path make_temp_folder(const std::string& prefix) {
#ifdef _WIN32
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Two numbers of eight hex digits each and the terminating zero make 17 characters.
    char part[17];
    std::snprintf(part, sizeof part, "%08x%08x", rd(), rd());
    fs::path p = fs::temp_directory_path() / (prefix + part);
    std::error_code ec;
    // A false result without an error means that the name exists already, so the loop draws
    // another one; a real error ends the attempts.
    if (fs::create_directory(p, ec)) return p;
    if (ec) break;
  }
  throw std::runtime_error("fake-infrakit: cannot make a temporary folder");
#else
  // mkdtemp() replaces the six X in place and creates the folder in the same step, so it needs a
  // writable string and the result is the final path.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("fake-infrakit: cannot make a temporary folder");
  return tmpl;
#endif
}

// Marks "no socket found". -1 is not a valid descriptor, and on Windows the cast gives the value
// of INVALID_SOCKET.
constexpr socket_handle kNoSocket = static_cast<socket_handle>(-1);

// Widens the accept queue of this process's listening sockets on `local_port`, for a
// library compiled with its queue of 5 (see CPPHTTPLIB_LISTEN_BACKLOG above).
void widen_accept_queue(int local_port) {
#ifdef _WIN32
  (void)local_port;  // header-only there: the queue was set by CPPHTTPLIB_LISTEN_BACKLOG; a
                     // second listen() on a listening Winsock socket keeps the first queue
#else
  for (int fd : open_descriptors()) {
    // Only listening sockets may be touched. Connections, and descriptors that are not sockets at
    // all, drop out here.
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    // The process may hold listeners that belong to other code, so the port has to match too. On
    // Linux a further listen() on a listening socket just changes the length of its queue.
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 && port_of(local) == local_port)
      ::listen(fd, SOMAXCONN);
  }
#endif
}

// The socket of a request, for a fault that drops the connection.
socket_handle socket_of(const httplib::Request& req) {
  // With TLS the library hands over the SSL object, which knows its descriptor. Without it the
  // socket is searched by its pair of ports, and kNoSocket comes back if the connection is already
  // gone.
  if (req.ssl) return static_cast<socket_handle>(SSL_get_fd(req.ssl));
  auto fds = sockets_on(req.local_port, req.remote_port);
  return fds.empty() ? kNoSocket : fds.front();
}

// The query as the client sent it, without decoding, so the journal shows the exact spelling.
std::string request_query(const httplib::Request& req) {
  std::size_t q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Server::Impl {
  // Fixed once the constructor has run, except storage_etag: set_storage_etag() changes it and
  // answer() reads it, both under `mutex`.
  Options opt;
  std::unique_ptr<httplib::Server> http;
  std::thread listener;
  // The port really bound, which differs from opt.port when that is 0. The constructor sets it
  // before the listener thread starts, so it can be read without a lock.
  int port = 0;
  std::string tls_dir;
  // True when the constructor made the TLS folder itself; stop() then deletes it. A folder given
  // in the options is left alone.
  bool own_tls_dir = false;
  TlsFiles tls;

  mutable std::mutex mutex;  // guards model, journal, received, faults
  Model model;
  std::vector<JournalEntry> journal;
  std::map<std::string, std::size_t> received;  // calls per endpoint, counted on arrival
  std::vector<Fault> faults;

  // Used together with stop_cv to wake the requests that wait in pause(); it guards none of the
  // data under `mutex`.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  // Atomic because the body providers in serve() read it without holding a lock.
  std::atomic<bool> stopping{false};
  // Lets stop() run its work once. It is a plain bool, so stop() must not be called from two
  // threads at the same time.
  bool stopped = false;

  // Unix time in seconds, used for timestamps. opt.now replaces the system clock, for instance to
  // get the same times on each run.
  std::int64_t now() const {
    if (opt.now) return opt.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::string root_url() const {
    return std::string(opt.tls ? "https://" : "http://") + opt.host + ":" + std::to_string(port);
  }

  // Waits, ending early when the server stops.
  void pause(double seconds) {
    std::unique_lock<std::mutex> lock(stop_mutex);
    // The condition covers both a stop that came before the wait began, which returns at once, and
    // spurious wake-ups, which keep waiting.
    stop_cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping.load(); });
  }

  // Picks the first queued fault that fits the request and uses up one of its turns. It takes
  // `mutex` itself, so the caller must not hold it.
  std::optional<Fault> take_fault(const Route& route) {
    std::lock_guard<std::mutex> lock(mutex);
    std::optional<Fault> hit;
    for (auto& f : faults) {
      // "*" stands for every endpoint, "unknown" included, apart from those listed in `except`.
      const bool aimed = f.endpoint == "*"
                             ? std::find(f.except.begin(), f.except.end(), route.endpoint) == f.except.end()
                             : f.endpoint == route.endpoint;
      if (!aimed || (!f.uuid.empty() && f.uuid != route.id)) continue;
      // The loop goes on after a hit so that the faults behind it count this request as well. With
      // A (once) before B (skip 1, once), request 1 gets A and lowers B's skip to 0, and request 2
      // gets B.
      if (f.skip > 0) {
        --f.skip;
        continue;
      }
      if (f.times != 0 && !hit) {
        // This is a copy, so serve() can work out a cut_after for one answer without changing the
        // fault that stays queued for later ones.
        hit = f;
        // Counts down positive values only; a negative `times` keeps the fault active until the
        // faults are cleared.
        if (f.times > 0) --f.times;
      }
    }
    // Removes used-up faults, and also any that were added with times 0, which therefore never
    // take effect.
    faults.erase(std::remove_if(faults.begin(), faults.end(), [](const Fault& f) { return f.times == 0; }),
                 faults.end());
    return hit;
  }

  // Adds the request and the status of its answer to the journal. It locks `mutex` at its end, so
  // answer() must have released it before.
  void record(const httplib::Request& req, const Route& route, int status) {
    JournalEntry e;
    e.endpoint = route.endpoint;
    e.method = req.method;
    e.path = req.path;
    e.query = request_query(req);
    // The library adds these four entries to the headers itself; they are left out so that the
    // journal shows what the client sent.
    for (auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        e.headers.emplace(k, v);
    e.body_size = req.body.size();
    // Uploaded bytes are not kept in the journal, which would otherwise hold a second copy of each
    // file; body_size still gives their number.
    if (route.endpoint != "PUT storage") e.body = req.body;
    e.status = status;
    e.peer_port = req.remote_port;
    if (opt.log_requests)
      std::fprintf(stderr, "fake-infrakit: %s %s%s%s -> %d (%zu bytes in)\n", req.method.c_str(),
                   req.path.c_str(), e.query.empty() ? "" : "?", e.query.c_str(), status,
                   e.body_size);
    std::lock_guard<std::mutex> lock(mutex);
    journal.push_back(std::move(e));
  }

  void serve(const httplib::Request& req, httplib::Response& res);
  void answer(const httplib::Request& req, httplib::Response& res, const Route& route);
  void control(const httplib::Request& req, httplib::Response& res);
  const User* caller(const httplib::Request& req) const;
};

// Faults act at two stages. Close, Status, NotJson and Redirect replace the answer and leave the
// model untouched. The kinds handled after answer() distort a finished answer, so an upload or a
// new folder is stored even though the client sees a broken reply.
void Server::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  // Control calls go past the faults, the counters and the journal, so a test can always steer the
  // server while a "*" fault is active.
  if (req.path.rfind("/_control/", 0) == 0) {
    control(req, res);
    return;
  }
  Route route = classify(req.method, req.path);
  {
    // Counted before any delay, so received() already sees a request that is still being held back
    // and has no journal entry yet. The inner scope releases the lock, which take_fault() needs
    // next.
    std::lock_guard<std::mutex> lock(mutex);
    ++received[route.endpoint];
  }
  std::optional<Fault> fault = take_fault(route);
  // A delay goes with every kind of fault, so an answer can be late and broken as well.
  if (fault && fault->delay > 0) pause(fault->delay);
  if (fault && fault->kind == Fault::Kind::Close) {
    // Status 0 stands for "no answer". The entry is written before the socket is shut down, so a
    // client that notices the drop already finds it in the journal.
    record(req, route, 0);
    const socket_handle fd = socket_of(req);
    if (fd != kNoSocket) shut_down(fd);
    // The library still tries to send something after this returns. On a socket that was shut down
    // the write fails; if no socket was found, the client gets this 500 and the connection ends.
    res.status = 500;
    res.set_header("Connection", "close");
    return;
  }
  // Puts the server's own address in place of the first "{root}", so that a test can name a target
  // before it knows the port. It reads `fault`, so it may only be called when there is one.
  auto location = [&] {
    std::string l = fault->location;
    if (auto at = l.find("{root}"); at != std::string::npos) l.replace(at, 6, root_url());
    return l;
  };
  if (fault && fault->kind == Fault::Kind::Status) {
    res.status = fault->status;
    // The depth is checked before the text is parsed. A body that is nested deeper than 512 or is
    // not valid JSON goes out as text/plain.
    bool json = json_depth_within(fault->body, 512) && ojson::accept(fault->body);
    res.set_content(fault->body, json ? kJson : "text/plain");
    for (const auto& [k, v] : fault->headers) res.set_header(k, v);
  } else if (fault && fault->kind == Fault::Kind::NotJson) {
    res.status = fault->status;
    res.set_content("<html><body><h1>Service temporarily unavailable</h1></body></html>", "text/html");
    for (const auto& [k, v] : fault->headers) res.set_header(k, v);
  } else if (fault && fault->kind == Fault::Kind::Redirect) {
    res.status = fault->status;
    res.set_header("Location", location());
    res.set_content("", "text/plain");
  } else {
    answer(req, res, route);
  }
  if (fault && fault->kind == Fault::Kind::Address && res.status == 200) {
    // The ticket that answer() made stays in the model under its real token; only the address
    // shown to the client changes.
    ojson body = ojson::parse(res.body, nullptr, false);
    for (const char* key : {"downloadUrl", "uploadUrl"})
      if (body.is_object() && body.contains(key)) body[key] = location();
    send_json(res, 200, body);
  }
  if (fault && fault->kind == Fault::Kind::InsertRecord && res.status == 200) {
    // The record is put in as text at the head of the list, so it may be anything, even invalid
    // JSON. With the body {"a":1}, {"documents":[]} becomes {"documents":[{"a":1}]}; a list with
    // entries also gets a comma after the new record.
    for (const char* key : {"\"documents\":[", "\"folders\":["}) {
      std::string text = std::move(res.body);
      const std::size_t at = text.find(key);
      if (at == std::string::npos) {
        // The body was moved into `text`, so it has to go back before the next key is tried, or
        // the answer would end up empty.
        res.body = std::move(text);
        continue;
      }
      const std::size_t after = at + std::string_view(key).size();
      const bool empty = after < text.size() && text[after] == ']';
      text.insert(after, fault->body + (empty ? "" : ","));
      res.set_content(std::move(text), kJson);
      break;
    }
  }
  if (fault && (fault->kind == Fault::Kind::WholeBody || fault->kind == Fault::Kind::WrongRange) &&
      res.status == 206) {
    // res.body still holds the whole body: httplib cuts the range only when it sends it.
    const std::string size = std::to_string(res.body.size());
    std::string bytes = std::move(res.body);
    if (fault->kind == Fault::Kind::WrongRange) {
      // Names the whole file as the range sent, whatever part was asked for: a body of 10 bytes
      // gives "bytes 0-9/10" with status 206.
      res.set_header("Content-Range", "bytes 0-" + std::to_string(bytes.empty() ? 0 : bytes.size() - 1) + "/" + size);
      send_whole_body(res, std::move(bytes), 206);
    } else {
      // Ignores the requested range and sends everything with 200, as a storage without range
      // support does.
      send_whole_body(res, std::move(bytes));
    }
  }
  // An error answer to a request with a Range header goes out whole, as a storage sends it.
  if (!req.ranges.empty() && res.status >= 300 && !res.body.empty() && !res.is_chunked_content_provider_)
    send_whole_body(res, std::move(res.body), res.status, res.get_header_value("Content-Type"));
  if (fault && fault->kind == Fault::Kind::Truncate && fault->cut_share >= 0)
    fault->cut_after = static_cast<std::size_t>(static_cast<double>(res.body.size()) * std::min(1.0, fault->cut_share));
  // Recorded before the handler returns, and the library sends afterwards, so a client that has
  // its answer can rely on the journal entry. The entry holds the status and not how the body is
  // shortened or stretched below.
  record(req, route, res.status);
  // If cut_after reaches the size of the body, these kinds change nothing and the full answer goes
  // out.
  const bool shortened = fault && fault->cut_after < res.body.size() &&
                         (fault->kind == Fault::Kind::ShortLength || fault->kind == Fault::Kind::ShortUnframed ||
                          fault->kind == Fault::Kind::ShortChunked);
  if (shortened) {
    auto body = std::make_shared<std::string>(res.body.substr(0, fault->cut_after));
    std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    if (fault->kind == Fault::Kind::ShortLength) {
      // Content-Length fits the shortened body, so the transfer looks complete to the client; the
      // missing bytes show only against a size known from elsewhere.
      res.set_content(*body, type);
    } else if (fault->kind == Fault::Kind::ShortUnframed) {
      // The end of such a body is the end of the connection: a clean close (TLS close_notify
      // included) right after the bytes.
      res.set_header("Connection", "close");
      SSL* ssl = const_cast<SSL*>(req.ssl);
      // Looked up now because the provider runs later and captures no request.
      const socket_handle fd = socket_of(req);
      res.set_content_provider(type, [body, ssl, fd](size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) sink.write(body->data() + offset, body->size() - offset);
        // The TLS close message has to go out before the socket is shut down for writing, or the
        // client would see a broken connection instead of a clean end.
        if (ssl) SSL_shutdown(ssl);
        if (fd != kNoSocket) shut_down(fd);
        // Everything was written in this one call; false tells the library not to ask for more.
        return false;
      });
    } else {
      // Ends with a proper last chunk, so the framing is correct although the content is short.
      res.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) sink.write(body->data() + offset, body->size() - offset);
        else sink.done();
        return true;
      });
    }
  }
  if (fault && fault->kind == Fault::Kind::Oversize) {
    std::string type = res.get_header_value("Content-Type");
    std::string longer = std::move(res.body);
    // cut_after is used here for the number of extra bytes, not for a place to cut. Content-Length
    // covers the longer body.
    longer.append(fault->cut_after, 'X');
    res.body.clear();
    res.set_content(std::move(longer), type);
  }
  if (fault && fault->kind == Fault::Kind::Endless) {
    auto body = std::make_shared<std::string>(std::move(res.body));
    std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    // One block of 64 KiB is shared by all calls, so an endless answer does not allocate again for
    // each piece.
    auto filler = std::make_shared<std::string>(64 * 1024, 'X');
    res.set_chunked_content_provider(type, [this, body, filler](size_t offset, httplib::DataSink& sink) {
      // Without this check an endless transfer would keep its worker busy and stop() would wait
      // for the listener for ever.
      if (stopping) return false;
      if (offset < body->size()) return sink.write(body->data() + offset, body->size() - offset);
      return sink.write(filler->data(), filler->size());
    });
  }
  if (fault && fault->kind == Fault::Kind::Trickle && !res.body.empty()) {
    auto body = std::make_shared<std::string>(std::move(res.body));
    std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    // Seconds between two bytes: a rate of 4 per second gives 0.25. A rate of zero or below falls
    // back to half a second.
    const double gap = fault->rate > 0 ? 1.0 / fault->rate : 0.5;
    res.set_content_provider(body->size(), type,
                             [this, body, gap](size_t offset, size_t, httplib::DataSink& sink) {
                               if (stopping) return false;
                               // Returns early when the server stops; one more byte goes out and
                               // the next call then ends the transfer.
                               pause(gap);
                               sink.write(body->data() + offset, 1);
                               return true;
                             });
  }
  if (fault && fault->kind == Fault::Kind::Truncate && fault->cut_after < res.body.size()) {
    auto body = std::make_shared<std::string>(std::move(res.body));
    std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    std::size_t cut = fault->cut_after;
    // Announces the full size but delivers only the first part: for 100 bytes and a cut at 30,
    // Content-Length says 100 and the connection drops after 30.
    res.set_content_provider(body->size(), type,
                             [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= cut) return false;  // drops the connection
                               sink.write(body->data() + offset, std::min(length, cut - offset));
                               return true;
                             });
  }
}

// Finds the user of the key in the Authorization header. The prefix is matched exactly, with its
// case, and at least one character must follow it; anything else gives null. `mutex` must be held,
// since this searches the model.
const User* Server::Impl::caller(const httplib::Request& req) const {
  std::string auth = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0) return nullptr;
  return model.user_by_key(auth.substr(prefix.size()));
}

// Holds `mutex` from here to the end, so each call sees and changes the model as one step. The
// order of the blocks matters: storage addresses and the calls without a key come first, and what
// follows may rely on a valid user.
void Server::Impl::answer(const httplib::Request& req, httplib::Response& res, const Route& route) {
  const std::string& ep = route.endpoint;
  std::lock_guard<std::mutex> lock(mutex);

  // --- storage addresses: no service credentials, single use
  if (ep == "GET storage" || ep == "PUT storage") {
    // Refused before the ticket is looked up, so the address still works when the client repeats
    // the request without the header.
    if (req.has_header("Authorization")) {
      res.status = 400;
      res.set_content(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InvalidArgument</Code>"
          "<Message>Only one auth mechanism allowed</Message></Error>",
          "application/xml");
      return;
    }
    auto it = model.tickets.find(route.id);
    // A GET needs a download ticket and a PUT one of the upload kinds. Unknown, used and
    // wrong-kind tokens all get the same 403.
    bool right_kind = it != model.tickets.end() &&
                      ((ep == "GET storage") == (it->second.kind == Ticket::Kind::Download));
    if (!right_kind) {
      res.status = 403;
      res.set_content(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
          "<Message>Request has expired or was already used</Message></Error>",
          "application/xml");
      return;
    }
    // A refused transfer leaves the address usable; a served one uses it up.
    if (it->second.kind != Ticket::Kind::Download && it->second.size >= 0 &&
        static_cast<std::int64_t>(req.body.size()) != it->second.size) {
      // A ticket with size -1, as for an image announced without a size, does not reach this
      // check.
      res.status = 400;
      res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>IncompleteBody</Code>"
                      "<Message>The body does not have the announced size</Message></Error>",
                      "application/xml");
      return;
    }
    // The ticket is moved out first because erase() destroys it. From here on the address is
    // spent, even if the upload ends in one of the 404 answers below.
    Ticket t = std::move(it->second);
    model.tickets.erase(it);
    if (t.kind == Ticket::Kind::Download) {
      if (opt.storage_etag == Options::StorageEtag::Strong) res.set_header("ETag", t.etag);
      if (opt.storage_etag == Options::StorageEtag::Weak) res.set_header("ETag", "W/" + t.etag);
      res.set_header("Accept-Ranges", "bytes");
      // The comparison uses the strong form of the tag. A client that sends back the weak form,
      // with its W/ prefix, does not match and gets the whole body.
      const std::string if_range = req.get_header_value("If-Range");
      if (!req.ranges.empty() && !if_range.empty() && if_range != t.etag) {
        // Another version than the asked one: the whole body. httplib cuts the ranges of a
        // body it knows the length of, so this one goes out chunked.
        send_whole_body(res, std::move(t.bytes));
        return;
      }
      // With a Range header httplib sends the asked part of the body as 206 (416 for a range
      // past its end) and names it in Content-Range.
      res.status = req.ranges.empty() ? 200 : 206;
      res.set_content(t.bytes, "application/octet-stream");
      return;
    }
    Model::StoredDocument* stored = nullptr;
    if (t.kind == Ticket::Kind::DocumentUpload) {
      auto d = model.documents.find(t.document_uuid);
      // The document may have been deleted between the announcement and the upload.
      if (d == model.documents.end()) {
        res.status = 404;
        res.set_content("", "application/xml");
        return;
      }
      stored = &d->second;
      // Either option sends the document through PARSING first. The change to the final state
      // happens in GET /v1/document/{uuid}, not by a timer.
      bool processing = opt.processing_delay > 0 || opt.processing_polls > 0;
      stored->doc.state = processing ? "PARSING" : opt.final_state;
      stored->ready_at = steady_seconds() + opt.processing_delay;
      stored->polls_left = opt.processing_polls;
    } else {
      // An image has no document until its bytes arrive, so the folder is checked again here in
      // case it was deleted meanwhile.
      if (!model.stored_folder(t.folder_uuid)) {
        res.status = 404;
        res.set_content("", "application/xml");
        return;
      }
      Document doc;
      doc.name = t.filename;
      doc.folder_uuid = t.folder_uuid;
      doc.creator_uuid = t.creator_uuid;
      doc.state = "AVAILABLE";
      stored = &model.stored_document(model.add_document(doc));
    }
    stored->doc.bytes = req.body;
    stored->doc.timestamp = format_timestamp(now());
    model.replace_same_name(*stored);
    res.status = 200;
    // Made from the uploaded bytes alone, so it is not comparable with the tag of a download,
    // which is made from uuid, time and size.
    res.set_header("ETag", "\"" + std::to_string(std::hash<std::string>{}(req.body)) + "\"");
    return;
  }

  // --- calls without the service header
  if (ep == "POST /apilogin.json") {
    // A failed login is answered with HTTP 200 as well; the client has to read "login" in the body
    // to learn the outcome.
    const User* u = model.user_by_name(req.get_param_value("username"));
    if (u && req.has_param("password") && u->password == req.get_param_value("password"))
      send_json(res, 200, {{"login", true}, {"apiKey", u->api_key}});
    else
      send_json(res, 200, {{"login", false}, {"errorCode", 403}});
    return;
  }
  if (ep == "GET /v1") {
    send_json(res, 200, {{"service", "kuura"}, {"version", "v1"}});
    return;
  }
  // Comes before the key check, so an unknown path gets 404 and not 401 even without credentials.
  if (ep == "unknown") {
    send_error(res, 404, "No such endpoint");
    return;
  }

  // --- everything else needs a valid key
  const User* user = caller(req);
  if (!user) {
    send_error(res, 401, "Unauthorized");
    return;
  }
  // Gives null both for a folder that does not exist and for one the user may not see, so both
  // lead to the same answer and the difference is not given away.
  auto visible_folder = [&](const std::string& uuid) -> const Model::StoredFolder* {
    const Model::StoredFolder* f = model.stored_folder(uuid);
    return f && model.visible(*user, f->project_uuid) ? f : nullptr;
  };
  // A document has no visibility of its own; its folder decides.
  auto visible_document = [&](const std::string& uuid) -> Model::StoredDocument* {
    auto it = model.documents.find(uuid);
    if (it == model.documents.end() || !visible_folder(it->second.doc.folder_uuid)) return nullptr;
    return &it->second;
  };

  if (ep == "GET /v1/projects") {
    ojson list = ojson::array();
    for (auto& p : model.projects)
      if (model.visible(*user, p.uuid)) list.push_back({{"id", p.id}, {"uuid", p.uuid}, {"name", p.name}});
    send_json(res, 200, list);
  } else if (ep == "GET /v1/project/{uuid}/folders") {
    if (!model.visible(*user, route.id)) return send_error(res, 404, "Project not found");
    // -1 means no limit. A negative number from the client has the same effect.
    int depth = -1;
    if (req.has_param("depth")) {
      try {
        depth = std::stoi(req.get_param_value("depth"));
      } catch (const std::exception&) {
        return send_error(res, 400, "depth must be a whole number");
      }
    }
    ojson folders = ojson::array();
    for (auto& f : model.tree(route.id))
      if (depth < 0 || f.depth <= depth) folders.push_back(f.listed_record());
    send_json(res, 200, {{"status", true}, {"folders", folders}});
  } else if (ep == "GET /v1/folder/{uuid}/documents") {
    const Model::StoredFolder* f = visible_folder(route.id);
    if (!f) return send_error(res, 404, "Folder not found");
    ojson docs = ojson::array();
    // opt.list_unfinished controls both the filter passed here and whether each record carries its
    // state, so that a client can tell the entries apart.
    for (const auto* d : model.folder_entries(f->uuid, !opt.list_unfinished)) {
      docs.push_back(model.document_record(*d));
      if (opt.list_unfinished) docs.back()["state"] = d->doc.state;
    }
    send_json(res, 200, {{"documents", docs}, {"folder", model.folder_view(*f).record()}});
  } else if (ep == "POST /v1/folder") {
    const Model::StoredFolder* parent = visible_folder(req.get_param_value("parentUuid"));
    if (!parent) return send_error(res, 404, "Parent folder not found");
    try {
      // An std::invalid_argument from the model becomes a 400 with its text; other exceptions
      // reach the server's exception handler and become a 500.
      std::string id = model.add_folder(parent->uuid, req.get_param_value("name"));
      send_json(res, 200, model.folder_view(*model.stored_folder(id)).record());
    } catch (const std::invalid_argument& e) {
      send_error(res, 400, e.what());
    }
  } else if (ep == "GET /v1/user/{uuid}") {
    const User* u = model.user_by_uuid(route.id);
    if (!u) return send_error(res, 404, "User not found");
    ojson r;
    r["uuid"] = u->uuid;
    r["username"] = u->username;
    // Written after the fixed fields, so an extra entry called "uuid" or "username" replaces the
    // value set above.
    for (auto& [k, v] : u->extra.items()) r[k] = v;
    send_json(res, 200, r);
  } else if (ep == "GET /v1/equipment/by-project/{uuid}") {
    if (!model.visible(*user, route.id)) return send_error(res, 404, "Project not found");
    ojson list = ojson::array();
    for (auto& e : model.equipment)
      if (e.project_uuid == route.id) list.push_back(e.record);
    send_json(res, 200, list);
  } else if (ep == "POST /v1/equipment") {
    // With exceptions turned off, malformed text gives a discarded value. That is not an object
    // either, so one check covers both cases.
    ojson body = ojson::parse(req.body, nullptr, false);
    if (!body.is_object()) return send_error(res, 400, "Body must be a JSON object");
    for (const char* k : {"name", "type", "activeProjectUuid"})
      if (!body.contains(k) || !body[k].is_string() || body[k].get<std::string>().empty())
        return send_error(res, 400, std::string("Missing field ") + k);
    std::string project = body["activeProjectUuid"].get<std::string>();
    if (!model.visible(*user, project)) return send_error(res, 404, "Project not found");
    // An identifier chosen by the client is dropped before the record goes into the model.
    body.erase("uuid");
    std::string id = model.add_equipment(project, body);
    // Relies on add_equipment() placing the new entry last in the list; the lock keeps others from
    // adding one in between.
    send_json(res, 200, model.equipment.back().record);
    (void)id;
  } else if (ep == "POST /v1/equipment/{uuid}/position") {
    auto it = std::find_if(model.equipment.begin(), model.equipment.end(),
                           [&](const Equipment& e) { return e.uuid() == route.id; });
    if (it == model.equipment.end() || !model.visible(*user, it->project_uuid))
      return send_error(res, 404, "Equipment not found");
    if (!req.has_param("northing") || !req.has_param("easting"))
      return send_error(res, 400, "northing and easting are required");
    model.positions.push_back({route.id, req.get_param_value("northing"), req.get_param_value("easting")});
    send_json(res, 200, {{"status", true}});
  } else if (ep == "POST /v1/logpoint") {
    // linecode is not required here, although it is part of the key that finds duplicates.
    for (const char* k : {"n", "e", "z", "pointNumber", "type", "folderUuid", "equipmentUuid", "projectUuid"})
      if (!req.has_param(k) || req.get_param_value(k).empty())
        return send_error(res, 400, std::string("Missing field ") + k);
    const Model::StoredFolder* f = visible_folder(req.get_param_value("folderUuid"));
    if (!f || f->project_uuid != req.get_param_value("projectUuid"))
      return send_error(res, 400, "Folder not found in project");
    // Folder, line code and point number together must be unique. The line breaks keep the parts
    // apart: line code "1" with point "23" would otherwise look the same as "12" with "3".
    std::string key = req.get_param_value("folderUuid") + "\n" + req.get_param_value("linecode") +
                      "\n" + req.get_param_value("pointNumber");
    if (model.logpoint_keys.count(key))
      return send_error(res, 409, "Logpoint already exists");
    // Form fields in the order they were sent.
    Logpoint lp;
    httplib::Params ordered;
    // Read from the raw body because the library's parameter map does not keep the order.
    // "a=1&b&c=x+y" gives a="1", b="" and c="x y".
    std::istringstream in(req.body);
    std::string pair;
    while (std::getline(in, pair, '&')) {
      std::size_t eq = pair.find('=');
      std::string k = httplib::detail::decode_url(pair.substr(0, eq), true);
      std::string v = eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
      lp.fields.emplace_back(k, v);
    }
    std::string id = new_uuid();
    // Comes after the client's fields, so the order in which they were sent is kept and this one
    // is last.
    lp.fields.emplace_back("uuid", id);
    model.logpoint_keys.insert(key);
    model.logpoints.push_back(lp);
    send_json(res, 200, {{"status", true}, {"uuid", id}, {"message", "Logpoint created"}});
  } else if (ep == "POST /v1/document/{uuid}/async-download") {
    Model::StoredDocument* d = visible_document(route.id);
    // A document that still waits for its upload has no content, so it counts as not found.
    if (!d || d->doc.state == "PENDING_UPLOAD") return send_error(res, 404, "Document not found");
    std::string token = new_uuid();
    // The ticket takes the bytes as they are now; a later change of the document does not affect
    // what this address serves.
    Ticket ticket{Ticket::Kind::Download, d->doc.uuid, d->doc.bytes, "", "", "", -1, ""};
    // One version of a document's bytes: its uuid, time and size.
    std::uint64_t h = 1469598103934665603ull;
    // Each byte is mixed in with xor and a multiplication that wraps around in 64 bits. An
    // unchanged document gives the same tag for each new address, so a client can resume with
    // If-Range.
    for (const unsigned char c : d->doc.uuid + "|" + d->doc.timestamp + "|" + std::to_string(d->doc.bytes.size()))
      h = (h ^ c) * 1099511628211ull;
    // Two quotes, 16 hex digits and the terminating zero need 19 characters. The quotes belong to
    // the tag, in the header and in the If-Range comparison alike.
    char tag[24];
    std::snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(h));
    ticket.etag = tag;
    model.tickets[token] = std::move(ticket);
    send_json(res, 200, {{"downloadUrl", root_url() + "/storage/" + token}});
  } else if (ep == "POST /v1/document/async-upload") {
    ojson body = ojson::parse(req.body, nullptr, false);
    if (!body.is_object()) return send_error(res, 400, "Body must be a JSON object");
    if (!body.contains("folderUuid") || !body["folderUuid"].is_string())
      return send_error(res, 400, "Missing field folderUuid");
    if (!body.contains("filename") || !body["filename"].is_string())
      return send_error(res, 400, "Missing field filename");
    // Only JSON integers pass: 5 is accepted, while 5.0, "5" and -5 are refused.
    if (!body.contains("size") || !body["size"].is_number_integer() || body["size"].get<std::int64_t>() < 0)
      return send_error(res, 400, "size must be a whole number");
    const Model::StoredFolder* f = visible_folder(body["folderUuid"].get<std::string>());
    if (!f) return send_error(res, 404, "Folder not found");
    Document doc;
    doc.name = body["filename"].get<std::string>();
    doc.folder_uuid = f->uuid;
    doc.creator_uuid = user->uuid;
    // The document exists from this moment, without bytes; the PUT to the storage address fills it
    // and sets the next state.
    doc.state = "PENDING_UPLOAD";
    doc.timestamp = format_timestamp(now());
    if (body.contains("description") && body["description"].is_string())
      doc.description = body["description"].get<std::string>();
    try {
      std::string id = model.add_document(doc);
      std::string token = new_uuid();
      // The announced size goes into the ticket, and the PUT is refused if its body has another
      // length.
      model.tickets[token] = Ticket{Ticket::Kind::DocumentUpload, id, "", "", "", "",
                                    body["size"].get<std::int64_t>(), ""};
      const Model::StoredDocument& stored = model.stored_document(id);
      ojson rec = model.document_record(stored);
      rec["state"] = stored.doc.state;
      send_json(res, 200, {{"uploadUrl", root_url() + "/storage/" + token}, {"document", rec}});
    } catch (const std::invalid_argument& e) {
      send_error(res, 400, e.what());
    }
  } else if (ep == "POST /v1/image/async-upload") {
    const Model::StoredFolder* f = visible_folder(req.get_param_value("folderUuid"));
    if (!f) return send_error(res, 404, "Folder not found");
    std::string name = req.get_param_value("filename");
    try {
      // Checked before an address is handed out, so a bad name fails in this call and not after
      // the bytes were sent.
      check_name(name, "image");
    } catch (const std::invalid_argument& e) {
      return send_error(res, 400, e.what());
    }
    // Unlike for documents the size is optional; -1 turns off the length check at the upload.
    std::int64_t size = -1;
    if (req.has_param("size")) {
      try {
        size = std::stoll(req.get_param_value("size"));
      } catch (const std::exception&) {
        return send_error(res, 400, "size must be a whole number");
      }
    }
    std::string token = new_uuid();
    model.tickets[token] = Ticket{Ticket::Kind::ImageUpload, "", "", f->uuid, name, user->uuid, size, ""};
    send_json(res, 200, {{"uploadUrl", root_url() + "/storage/" + token}});
  } else if (ep == "GET /v1/document/{uuid}") {
    Model::StoredDocument* d = visible_document(route.id);
    if (!d) return send_error(res, 404, "Document not found");
    // Polls are used up first, then the time must have passed. With processing_polls 2 and no
    // delay, the first two calls still answer PARSING and the third one gives the final state.
    if (d->doc.state == "PARSING") {
      if (d->polls_left > 0) --d->polls_left;
      else if (steady_seconds() >= d->ready_at) d->doc.state = opt.final_state;
    }
    ojson rec = model.document_record(*d);
    rec["state"] = d->doc.state;
    send_json(res, 200, {{"document", rec}});
  } else {
    send_error(res, 404, "No such endpoint");
  }
}

// ---------------------------------------------------------------------------------------------
// Control API: /_control/...; JSON in, JSON out; errors are {"error": text} with 400 or 404.

namespace {

// Builds a fault from the JSON of a control call. A field of the wrong type throws an exception of
// the JSON library, which control() answers with 400, like the std::invalid_argument thrown here.
Fault fault_from_json(const ojson& j) {
  if (!j.is_object()) throw std::invalid_argument("a fault must be a JSON object");
  Fault f;
  f.endpoint = j.value("endpoint", "");
  if (f.endpoint.empty()) throw std::invalid_argument("a fault needs an \"endpoint\"");
  std::string kind = j.value("kind", "status");
  if (kind == "status") f.kind = Fault::Kind::Status;
  else if (kind == "not_json") { f.kind = Fault::Kind::NotJson; f.status = 200; }
  else if (kind == "delay") f.kind = Fault::Kind::Delay;
  else if (kind == "close") f.kind = Fault::Kind::Close;
  else if (kind == "truncate") f.kind = Fault::Kind::Truncate;
  else if (kind == "short_length") f.kind = Fault::Kind::ShortLength;
  else if (kind == "short_unframed") f.kind = Fault::Kind::ShortUnframed;
  else if (kind == "short_chunked") f.kind = Fault::Kind::ShortChunked;
  else if (kind == "trickle") f.kind = Fault::Kind::Trickle;
  else if (kind == "oversize") f.kind = Fault::Kind::Oversize;
  else if (kind == "endless") f.kind = Fault::Kind::Endless;
  else if (kind == "redirect") { f.kind = Fault::Kind::Redirect; f.status = 302; }
  else if (kind == "address") f.kind = Fault::Kind::Address;
  else if (kind == "whole_body") f.kind = Fault::Kind::WholeBody;
  else if (kind == "wrong_range") f.kind = Fault::Kind::WrongRange;
  else if (kind == "insert_record") f.kind = Fault::Kind::InsertRecord;
  else if (kind == "deep_json") f = Fault::deep_json(f.endpoint, j.value("depth", std::size_t{100000}));
  else throw std::invalid_argument("unknown fault kind \"" + kind + "\"");
  // Has to follow the choice of the kind: the status set there, such as 302 for a redirect, stays
  // unless the JSON names another.
  f.status = j.value("status", f.status);
  // A string is taken as it is, which allows a body that is not JSON; any other value is written
  // out as JSON.
  if (j.contains("body")) f.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  f.delay = j.value("delay", 0.0);
  f.cut_after = j.value("cutAfter", std::size_t{0});
  if (j.contains("cutPercent")) f.cut_share = j["cutPercent"].get<double>() / 100.0;
  f.rate = j.value("rate", f.rate);
  f.location = j.value("location", "");
  f.uuid = j.value("uuid", "");
  // "nth" counts from 1: nth 3 skips two matching requests and hits the third. An explicit "skip"
  // overrides it.
  if (j.contains("nth")) f.skip = j["nth"].get<int>() - 1;
  f.skip = j.value("skip", f.skip);
  f.times = j.value("times", 1);
  if (j.contains("except"))
    for (const auto& e : j["except"]) f.except.push_back(e.get<std::string>());
  if (j.contains("headers"))
    for (const auto& [k, v] : j["headers"].items()) f.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  return f;
}

// A JSON object holds each name once, so of several headers with the same spelling only the last
// one written remains.
ojson journal_json(const JournalEntry& e) {
  ojson h = ojson::object();
  for (auto& [k, v] : e.headers) h[k] = v;
  return {{"endpoint", e.endpoint}, {"method", e.method}, {"path", e.path}, {"query", e.query},
          {"headers", h}, {"bodySize", e.body_size}, {"body", e.body}, {"status", e.status}};
}

// "content" wins over "base64", and that over "size", which asks for generated bytes. With none of
// them the document is empty.
std::string document_bytes(const ojson& j, const std::string& name) {
  if (j.contains("content")) return j["content"].get<std::string>();
  if (j.contains("base64")) return base64_decode(j["base64"].get<std::string>());
  if (j.contains("size")) return generated_content(name, j["size"].get<std::size_t>());
  return "";
}

}  // namespace

void Server::Impl::control(const httplib::Request& req, httplib::Response& res) {
  // 10 is the length of "/_control/".
  std::vector<std::string> p = split_path(req.path.substr(10));
  auto is = [&](const char* method, std::initializer_list<const char*> want) {
    if (req.method != method || p.size() != want.size()) return false;
    std::size_t i = 0;
    for (const char* w : want) {
      if (std::string(w) != "*" && p[i] != w) return false;
      ++i;
    }
    return true;
  };
  try {
    // An empty body counts as an empty object, so calls without parameters need none. Malformed
    // JSON throws and becomes a 400. The text is parsed before the lock is taken, so a large seed
    // does not hold up other requests.
    ojson body = req.body.empty() ? ojson::object() : ojson::parse(req.body);
    std::lock_guard<std::mutex> lock(mutex);
    // The project of a request: "project" as uuid or name.
    auto project_of = [&](const ojson& j) {
      std::string key = j.value("project", "");
      for (auto& pr : model.projects)
        if (pr.uuid == key || pr.name == key) return pr.uuid;
      throw std::invalid_argument("no project \"" + key + "\"");
    };
    if (is("GET", {"model"})) {
      send_json(res, 200, model.to_json());
    } else if (is("POST", {"seed"})) {
      // The seed is applied to a copy that replaces the model only if everything went well; a seed
      // that fails halfway leaves the model as it was.
      Model copy = model;
      copy.seed(body, now());
      model = std::move(copy);
      send_json(res, 200, {{"ok", true}});
    } else if (is("GET", {"journal"})) {
      ojson list = ojson::array();
      std::string want = req.get_param_value("endpoint");
      for (auto& e : journal)
        if (want.empty() || e.endpoint == want) list.push_back(journal_json(e));
      send_json(res, 200, list);
    } else if (is("DELETE", {"journal"})) {
      journal.clear();
      received.clear();
      send_json(res, 200, {{"ok", true}});
    } else if (is("POST", {"faults"})) {
      faults.push_back(fault_from_json(body));
      send_json(res, 200, {{"ok", true}});
    } else if (is("DELETE", {"faults"})) {
      faults.clear();
      send_json(res, 200, {{"ok", true}});
    } else if (is("POST", {"folders"})) {
      std::string id;
      // Two ways to name the place: a parent folder with a name, or a project with a path.
      if (body.contains("parentUuid")) {
        id = model.add_folder(body["parentUuid"].get<std::string>(), body.value("name", ""));
      } else {
        id = model.ensure_path(project_of(body), body.value("path", ""));
      }
      send_json(res, 200, model.folder_view(*model.stored_folder(id)).record());
    } else if (is("PATCH", {"folders", "*"})) {
      model.rename_folder(p[1], body.value("name", ""));
      send_json(res, 200, model.folder_view(*model.stored_folder(p[1])).record());
    } else if (is("DELETE", {"folders", "*"})) {
      model.delete_folder(p[1]);
      send_json(res, 200, {{"ok", true}});
    } else if (is("POST", {"documents"})) {
      Document d;
      d.name = body.value("name", "");
      d.folder_uuid = body.contains("folderUuid") ? body["folderUuid"].get<std::string>()
                                                  : model.ensure_path(project_of(body), body.value("folderPath", "/"));
      d.bytes = document_bytes(body, d.name);
      d.timestamp = body.value("timestamp", format_timestamp(now()));
      d.creator_uuid = body.value("creatorUuid", model.users.empty() ? "" : model.users.front().uuid);
      d.state = body.value("state", "AVAILABLE");
      std::string id = model.add_document(d);
      send_json(res, 200, model.document_view(model.stored_document(id)).record());
    } else if (is("PATCH", {"documents", "*"})) {
      Model::StoredDocument& d = model.stored_document(p[1]);
      // Changes are collected in a copy. A bad name or folder throws before the copy is stored, so
      // a refused patch changes nothing.
      Document next = d.doc;
      if (body.contains("name")) {
        next.name = body["name"].get<std::string>();
        check_name(next.name, "document");
      }
      if (body.contains("folderUuid")) {
        next.folder_uuid = body["folderUuid"].get<std::string>();
        if (!model.stored_folder(next.folder_uuid)) throw std::invalid_argument("no folder \"" + next.folder_uuid + "\"");
      }
      // New content gets the current time unless the call names one; a patch that only renames,
      // moves or changes the state keeps the old time.
      bool content = body.contains("content") || body.contains("base64") || body.contains("size");
      if (content) next.bytes = document_bytes(body, next.name);
      if (body.contains("state")) next.state = body["state"].get<std::string>();
      if (body.contains("timestamp")) next.timestamp = body["timestamp"].get<std::string>();
      else if (content) next.timestamp = format_timestamp(now());
      d.doc = next;
      // The document was changed directly and may now be in another folder, so the model is told,
      // as in Server::move_document().
      model.documents_changed();
      send_json(res, 200, model.document_view(d).record());
    } else if (is("DELETE", {"documents", "*"})) {
      model.delete_document(p[1]);
      send_json(res, 200, {{"ok", true}});
    } else if (is("POST", {"equipment"})) {
      std::string project = project_of(body);
      ojson record = body.value("record", ojson::object());
      model.add_equipment(project, record);
      send_json(res, 200, model.equipment.back().record);
    } else {
      send_json(res, 404, {{"error", "no control endpoint " + req.method + " " + req.path}});
    }
  } catch (const std::out_of_range& e) {  // Model::stored_document and friends
    // This handler has to stand before the one for std::exception, its base class, or an unknown
    // uuid would be answered with 400 instead of 404.
    send_json(res, 404, {{"error", e.what()}});
  } catch (const std::exception& e) {
    send_json(res, 400, {{"error", e.what()}});
  }
}

// ---------------------------------------------------------------------------------------------

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  // The order counts: TLS files before the server object that loads them, handlers and limits
  // before the bind, and the bind before the thread that accepts connections.
  Impl& s = *impl_;
  s.opt = std::move(options);
#ifndef _WIN32
  // A dropped connection makes later writes fail with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  if (s.opt.tls) {
    s.tls_dir = s.opt.tls_dir;
    if (s.tls_dir.empty()) {
      s.tls_dir = make_temp_folder("fake-infrakit-").string();
      s.own_tls_dir = true;
    }
    s.tls = ensure_tls_files(s.tls_dir);
    s.http = std::make_unique<httplib::SSLServer>(s.tls.server_pem.c_str(), s.tls.server_key.c_str());
  } else {
    s.http = std::make_unique<httplib::Server>();
  }
  // Catches, for example, a certificate or key that the TLS server could not load.
  if (!s.http->is_valid()) throw std::runtime_error("fake-infrakit: the server could not be set up");

  // The defaults serve ~56 requests/s to 100 clients; a wide pool, long keep-alive and
  // no Nagle delay keep the fake off the critical path of benchmarks.
  std::size_t threads = std::max<std::size_t>(s.opt.threads, 4);
  // The library takes ownership of the pool. A connection holds its worker as long as it is kept
  // alive, so the number of threads limits how many clients are served at once.
  s.http->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  s.http->set_keep_alive_max_count(1000);
  s.http->set_keep_alive_timeout(30);
  s.http->set_tcp_nodelay(true);
  // 2 GiB, or 2147483648 bytes; the library refuses larger bodies before serve() sees them.
  s.http->set_payload_max_length(std::size_t{1} << 31);

  // Captures the Server object itself, so that must stay at its address while the listener thread
  // runs.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
  // One handler takes every path; classify() does the routing, so that unknown paths are also
  // counted, journaled and open to faults.
  s.http->Get(".*", handler);
  s.http->Post(".*", handler);
  s.http->Put(".*", handler);
  s.http->Patch(".*", handler);
  s.http->Delete(".*", handler);
  // A POST without Content-Length has an empty body (RFC 9112 6.3); the library would
  // refuse it with 400, so such requests are served before it tries to read a body.
  s.http->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Requests with a declared body go on to the normal handlers; the others are served here with
    // an empty req.body, and Handled keeps them from being served twice.
    bool may_have_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (!may_have_body || req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
      return httplib::Server::HandlerResponse::Unhandled;
    impl_->serve(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Last resort for exceptions from a handler: the client gets a JSON 500 with the text of the
  // exception, or "internal error" if it is not an std::exception.
  s.http->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    send_error(res, 500, what);
  });

  // For port 0 the bind happens here and returns the number chosen. A fixed port is bound inside
  // the next condition, which skips that call when port 0 was asked for.
  s.port = s.opt.port == 0 ? s.http->bind_to_any_port(s.opt.host) : s.opt.port;
  if (s.port <= 0 || (s.opt.port != 0 && !s.http->bind_to_port(s.opt.host, s.opt.port)))
    throw std::runtime_error("fake-infrakit: cannot listen on " + s.opt.host + ":" + std::to_string(s.opt.port));
  // Needs the final port and a bound socket, so it cannot come earlier.
  widen_accept_queue(s.port);
  s.listener = std::thread([this] { impl_->http->listen_after_bind(); });
  // Waits about five seconds at most, so that a constructor that returns normally leaves a server
  // that accepts requests.
  for (int i = 0; i < 5000 && !s.http->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!s.http->is_running()) {
    // The destructor does not run when a constructor throws, and destroying a thread that was not
    // joined would end the program, so the clean-up is called by hand.
    stop();
    throw std::runtime_error("fake-infrakit: the server did not start");
  }
}

Server::~Server() { stop(); }

void Server::stop() {
  Impl& s = *impl_;
  // A later call returns here, such as the destructor's after an explicit stop().
  if (s.stopped) return;
  s.stopped = true;
  {
    // The flag is set under the mutex of the condition variable; otherwise a request in pause()
    // could test it, miss the notification and sleep for its full time.
    std::lock_guard<std::mutex> lock(s.stop_mutex);
    s.stopping = true;
  }
  s.stop_cv.notify_all();
  s.http->stop();
  // Idle keep-alive connections would hold their workers for the keep-alive time-out;
  // ending them lets the pool shut down at once.
  for (socket_handle fd : sockets_on(s.port, -1)) shut_down(fd);
  // Comes after the waiting requests were woken and the connections shut down; in the other order
  // the join could wait for a delay or a slow transfer.
  if (s.listener.joinable()) s.listener.join();
  if (s.own_tls_dir) {
    std::error_code ec;
    fs::remove_all(s.tls_dir, ec);
  }
}

int Server::port() const { return impl_->port; }
std::string Server::root_url() const { return impl_->root_url(); }
// Includes the "/kuura" prefix that classify() expects; storage and control addresses hang on
// root_url() instead.
std::string Server::base_url() const { return impl_->root_url() + "/kuura"; }
// Empty when the server runs without TLS.
std::string Server::ca_pem_path() const { return impl_->opt.tls ? impl_->tls.ca_pem : ""; }

void Server::seed_json(const std::string& text) {
  ojson j = ojson::parse(text, nullptr, false);
  // Turns a parse error into std::invalid_argument, which seed_file() catches to put the path in
  // front of the message.
  if (j.is_discarded()) throw std::invalid_argument("the seed is not valid JSON");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Works on a copy, as the control call "seed" does, so a failing seed leaves the model
  // unchanged.
  Model copy = impl_->model;
  copy.seed(j, impl_->now());
  impl_->model = std::move(copy);
}

void Server::seed_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read the seed file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    seed_json(ss.str());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(path + ": " + e.what());
  }
}

// Declares the lock and a short name for the model in the function that uses it, so the lock lasts
// until that function ends. It expands to two statements and must not stand alone under an if. The
// methods below return copies, so no reference into the model outlives the lock.
#define LOCKED std::lock_guard<std::mutex> lock(impl_->mutex); Model& m = impl_->model

std::string Server::add_user(User user) { LOCKED; return m.add_user(std::move(user)); }
std::vector<User> Server::users() const { LOCKED; return m.users; }
std::optional<User> Server::user_by_name(const std::string& username) const {
  LOCKED;
  const User* u = m.user_by_name(username);
  return u ? std::optional<User>(*u) : std::nullopt;
}

std::string Server::add_project(Project project) { LOCKED; return m.add_project(std::move(project)); }
std::vector<Project> Server::projects() const { LOCKED; return m.projects; }
std::optional<Project> Server::project_by_name(const std::string& name) const {
  LOCKED;
  for (auto& p : m.projects)
    if (p.name == name) return p;
  return std::nullopt;
}

std::string Server::add_folder(const std::string& parent_uuid, const std::string& name) {
  LOCKED;
  return m.add_folder(parent_uuid, name);
}
std::string Server::ensure_folder_path(const std::string& project_uuid, const std::string& path) {
  LOCKED;
  return m.ensure_path(project_uuid, path);
}
std::optional<Folder> Server::folder(const std::string& uuid) const {
  LOCKED;
  const Model::StoredFolder* f = m.stored_folder(uuid);
  return f ? std::optional<Folder>(m.folder_view(*f)) : std::nullopt;
}
std::optional<Folder> Server::folder_by_path(const std::string& project_uuid, const std::string& path) const {
  LOCKED;
  // An empty id means that there is no such folder.
  std::string id = m.folder_by_path(project_uuid, path);
  return id.empty() ? std::nullopt : std::optional<Folder>(m.folder_view(*m.stored_folder(id)));
}
std::string Server::root_folder(const std::string& project_uuid) const { LOCKED; return m.root_of(project_uuid); }
std::vector<Folder> Server::folders(const std::string& project_uuid) const { LOCKED; return m.tree(project_uuid); }
void Server::rename_folder(const std::string& uuid, const std::string& name) { LOCKED; m.rename_folder(uuid, name); }
void Server::delete_folder(const std::string& uuid) { LOCKED; m.delete_folder(uuid); }

std::string Server::add_document(const std::string& folder_uuid, const std::string& name,
                                 const std::string& bytes, const std::string& timestamp,
                                 const std::string& creator_uuid, const std::string& uuid) {
  LOCKED;
  Document d;
  d.uuid = uuid;
  d.folder_uuid = folder_uuid;
  d.name = name;
  d.bytes = bytes;
  // An empty timestamp means the current time.
  d.timestamp = timestamp.empty() ? format_timestamp(impl_->now()) : timestamp;
  // An empty creator becomes the first user; if there are no users it stays empty.
  d.creator_uuid = creator_uuid.empty() && !m.users.empty() ? m.users.front().uuid : creator_uuid;
  return m.add_document(d);
}
std::optional<Document> Server::document(const std::string& uuid) const {
  LOCKED;
  auto it = m.documents.find(uuid);
  return it == m.documents.end() ? std::nullopt : std::optional<Document>(m.document_view(it->second));
}
std::optional<Document> Server::document_by_path(const std::string& project_uuid, const std::string& folder_path,
                                                 const std::string& name) const {
  LOCKED;
  std::string f = m.folder_by_path(project_uuid, folder_path);
  if (f.empty()) return std::nullopt;
  for (auto& d : m.folder_documents(f, false))
    if (d.name == name) return d;
  return std::nullopt;
}
std::vector<Document> Server::documents(const std::string& folder_uuid) const {
  LOCKED;
  return m.folder_documents(folder_uuid, false);
}
// Goes project by project and through each folder tree, so the documents come grouped by folder.
std::vector<Document> Server::all_documents() const {
  LOCKED;
  std::vector<Document> out;
  for (auto& p : m.projects)
    for (auto& f : m.tree(p.uuid))
      for (auto& d : m.folder_documents(f.uuid, false)) out.push_back(d);
  return out;
}
// Replaces bytes and time but not the state. Addresses already handed out for a download keep
// serving the old bytes.
void Server::update_document(const std::string& uuid, const std::string& bytes, const std::string& timestamp) {
  LOCKED;
  auto& d = m.stored_document(uuid);
  d.doc.bytes = bytes;
  d.doc.timestamp = timestamp.empty() ? format_timestamp(impl_->now()) : timestamp;
}
void Server::rename_document(const std::string& uuid, const std::string& name) {
  LOCKED;
  // Checked before the document is touched, so a refused name leaves the old one in place.
  check_name(name, "document");
  m.stored_document(uuid).doc.name = name;
}
void Server::move_document(const std::string& uuid, const std::string& folder_uuid) {
  LOCKED;
  // The target is checked first, so a document cannot end up in a folder that does not exist.
  if (!m.stored_folder(folder_uuid)) throw std::invalid_argument("no folder \"" + folder_uuid + "\"");
  m.stored_document(uuid).doc.folder_uuid = folder_uuid;
  m.documents_changed();
}
void Server::set_document_state(const std::string& uuid, const std::string& state) {
  LOCKED;
  m.stored_document(uuid).doc.state = state;
}
void Server::set_document_timestamp(const std::string& uuid, const std::string& timestamp) {
  LOCKED;
  // Stored exactly as given; unlike in update_document(), an empty text is not replaced by the
  // current time.
  m.stored_document(uuid).doc.timestamp = timestamp;
}
void Server::delete_document(const std::string& uuid) { LOCKED; m.delete_document(uuid); }

std::string Server::add_equipment(const std::string& project_uuid, nlohmann::ordered_json record) {
  LOCKED;
  return m.add_equipment(project_uuid, std::move(record));
}
// An empty project uuid gives the equipment of all projects.
std::vector<Equipment> Server::equipment(const std::string& project_uuid) const {
  LOCKED;
  std::vector<Equipment> out;
  for (auto& e : m.equipment)
    if (project_uuid.empty() || e.project_uuid == project_uuid) out.push_back(e);
  return out;
}
std::vector<Logpoint> Server::logpoints() const { LOCKED; return m.logpoints; }
std::vector<Position> Server::positions() const { LOCKED; return m.positions; }
nlohmann::ordered_json Server::model_json() const { LOCKED; return m.to_json(); }

#undef LOCKED

std::vector<JournalEntry> Server::journal() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->journal;
}
std::vector<JournalEntry> Server::journal(const std::string& endpoint) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<JournalEntry> out;
  for (auto& e : impl_->journal)
    if (e.endpoint == endpoint) out.push_back(e);
  return out;
}
// Counts requests on arrival, so it can be ahead of the journal while a fault delays a request. An
// endpoint never called gives 0.
std::size_t Server::received(const std::string& endpoint) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto it = impl_->received.find(endpoint);
  return it == impl_->received.end() ? 0 : it->second;
}
// Entries and counters are cleared together. A request that is being delayed at this moment still
// gets its journal entry later but no longer shows in the counter.
void Server::clear_journal() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->journal.clear();
  impl_->received.clear();
}
void Server::add_fault(Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Goes to the end of the list; when several faults are ready for the same request, the one added
  // first is used.
  impl_->faults.push_back(std::move(fault));
}
void Server::clear_faults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults.clear();
}
void Server::set_storage_etag(Options::StorageEtag kind) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Takes effect when the bytes are fetched, so it also applies to addresses handed out before.
  impl_->opt.storage_etag = kind;
}

// ---------------------------------------------------------------------------------------------

bool JournalEntry::has_header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}
// Returns the first match without regard to case. A missing header and an empty one both give "";
// has_header() tells them apart.
std::string JournalEntry::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

Fault Fault::answer(std::string endpoint, int status, std::string body) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.status = status;
  f.body = std::move(body);
  return f;
}
Fault Fault::not_json(std::string endpoint, int status) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = Kind::NotJson;
  f.status = status;
  return f;
}
// Just waits; after that the request gets its normal answer.
Fault Fault::delayed(std::string endpoint, double seconds) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = Kind::Delay;
  f.delay = seconds;
  return f;
}
Fault Fault::close(std::string endpoint) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = Kind::Close;
  return f;
}
// `kind` picks how the end of the short body is framed: ShortLength, ShortUnframed or
// ShortChunked. cut_after is the number of bytes that are kept.
Fault Fault::short_body(std::string endpoint, Kind kind, std::size_t cut_after) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = kind;
  f.cut_after = cut_after;
  return f;
}
Fault Fault::cut_at_percent(std::string endpoint, double percent) {
  // The 0 is a placeholder: serve() works out the real cut from cut_share once it knows the size
  // of the body. 25 percent is stored as 0.25.
  Fault f = truncate(std::move(endpoint), 0);
  f.cut_share = percent / 100.0;
  return f;
}
Fault Fault::range_answer(Kind kind) {
  Fault f;
  // Aimed at storage downloads because only those are answered with 206, which both range kinds
  // require.
  f.endpoint = "GET storage";
  f.kind = kind;
  return f;
}
Fault Fault::trickle(std::string endpoint, double bytes_per_second) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = Kind::Trickle;
  f.rate = bytes_per_second;
  return f;
}
Fault Fault::oversize(std::string endpoint, std::size_t extra_bytes) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = Kind::Oversize;
  // Reuses cut_after for the number of bytes that serve() appends.
  f.cut_after = extra_bytes;
  return f;
}
Fault Fault::endless(std::string endpoint) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = Kind::Endless;
  return f;
}
Fault Fault::redirect(std::string endpoint, std::string location, int status) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = Kind::Redirect;
  f.status = status;
  // May contain "{root}" for this server's own address.
  f.location = std::move(location);
  return f;
}
Fault Fault::deep_json(std::string endpoint, std::size_t levels) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = Kind::Status;
  f.status = 200;
  // Two levels give {"documents":[[]]}. The object adds a level of its own, so from 512 levels on
  // the body exceeds the limit in serve() and goes out as text/plain.
  f.body = "{\"documents\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
  return f;
}
Fault Fault::insert_record(std::string endpoint, std::string record) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = Kind::InsertRecord;
  // Kept as text and not checked, so broken or unusual records can be slipped into a list too.
  f.body = std::move(record);
  return f;
}
Fault Fault::address(std::string endpoint, std::string url) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = Kind::Address;
  // Replaces downloadUrl or uploadUrl, whichever the answer holds; "{root}" is allowed here as
  // well.
  f.location = std::move(url);
  return f;
}
Fault Fault::truncate(std::string endpoint, std::size_t cut_after) {
  Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = Kind::Truncate;
  // The number of bytes sent before the connection drops. A value at or above the size of the body
  // has no effect.
  f.cut_after = cut_after;
  return f;
}

}  // namespace zarvo::fake
