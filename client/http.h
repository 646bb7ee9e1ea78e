// The agent's one HTTP layer, on libcurl.
//
// Two faces over the same request model:
//   - Client: blocking, one easy handle that keeps its connections between calls. Used from
//     one thread at a time. http::request() runs one call on a client of its own with the
//     agent's own trust (the CA bundle file of Config::ca_bundle).
//   - Pool: the concurrent transfers of one phase. Thread-safe; at most max_connections
//     transfers run at once (a caller blocks until a slot is free). Every slot owns one easy
//     handle that is reused, so it keeps its connection. The connection cache itself is
//     never shared: curl does not support that across threads.
//
// Trust and sessions. The trusted certificates are parsed once per distinct trust (not per
// connection), and every Client and Pool with the same trust shares DNS answers and TLS
// sessions (a CURLSH with one mutex per lock kind), so a new connection, of a new pool too,
// resumes an earlier session. Clients and pools of different trusts never share a session.
//
// Errors. Every call either returns a Response (any status, 1xx-5xx) or throws:
//   - TransportError: no answer (name resolution, connect, TLS, time-out, a body cut off);
//     what() is curl's own text, e.g. "Could not resolve host: example.invalid".
//   - StatusError: only where the caller asked for it (Response::raise_for_status(),
//     download()): an answer with status 400 or above.
//   - BodyError: an answer whose body is not what the caller needs (not JSON, a missing field).
// All three derive from http::Error, so `catch (const http::Error&)` takes every failure of
// the HTTP client and nothing else. Failures of the local disk during download() are
// std::filesystem::filesystem_error; a trust that cannot be built is TrustError.
//
// No message of this layer ever holds a URL's query: storage addresses carry their
// credentials there.
//
// Addresses. Only https:// is spoken, on the first request and on every redirect; plain
// http:// only when the configured service address (Config::service_url) is itself http:// (a
// test service on loopback). Any other address is refused before a connection is made, as a
// TransportError that says so.
//
// Answers. JSON nested deeper than kMaxJsonDepth levels is refused as a BodyError before it
// is parsed: records are copied and written out recursively, and a deep enough answer would
// overflow the stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/event.h"
#include "platform/fs.h"

namespace zarvo::http {

// Request headers by name. The session's service header has this type.
using Headers = std::map<std::string, std::string>;
// Form fields or query parameters, sent in this order, URL-encoded by the layer.
using Params = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------
// Errors

class Error : public std::runtime_error {
 public:
  enum class Kind { Transport, Status, Body };
  using std::runtime_error::runtime_error;
  virtual Kind kind() const noexcept = 0;
};

// No answer. `code` is the CURLcode; timed_out() for a connect or total or idle time-out.
class TransportError : public Error {
 public:
  TransportError(int code, const std::string& text) : Error(text), code_(code) {}
  Kind kind() const noexcept override { return Kind::Transport; }
  int code() const noexcept { return code_; }
  bool timed_out() const noexcept;

 private:
  int code_;
};

// An answer with status 400 or above where the caller needs success. what() names the
// status and the address, e.g. "HTTP status 403 (https://host/path)"; body() is the answer's
// body (at most 64 KiB).
class StatusError : public Error {
 public:
  StatusError(long status, std::string body, const std::string& text)
      : Error(text), status_(status), body_(std::move(body)) {}
  Kind kind() const noexcept override { return Kind::Status; }
  long status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }
  // The answer's Retry-After header as sent, when it had one.
  std::optional<std::string> retry_after;

 private:
  long status_;
  std::string body_;
};

class BodyError : public Error {
 public:
  using Error::Error;
  Kind kind() const noexcept override { return Kind::Body; }
};

// A range request (Resume::offset above 0) answered with a partial body of another range, or
// with 416: the kept bytes cannot be continued, and the partial file is gone. The document
// must be fetched from its first byte, from a storage address of its own.
class RangeError : public BodyError {
 public:
  using BodyError::BodyError;
};

// A download's target that another program holds open, so that it cannot be replaced now
// (Expect::keep_replaced); the new bytes are dropped and nothing at the target changed.
class TargetBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A trust that cannot be built: a required certificate file missing or unreadable.
class TrustError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------
// Trust: which certificate authorities a client accepts. Nothing else is ever trusted (the
// library's default CA path is switched off). Files are read when a Client or Pool is made.

struct Trust {
  // The platform's certificate store: the bundle file `system_store_file` when set
  // (ZARVO_CA_BUNDLE), else OpenSSL's default certificate file. On Windows the roots of the
  // system's ROOT store, after that bundle file or SSL_CERT_FILE when one is set.
  bool system_store = false;
  std::filesystem::path system_store_file;
  // PEM files that must exist; a missing or unreadable one is a TrustError.
  std::vector<std::filesystem::path> ca_files;
  // PEM files taken when present and silently skipped otherwise.
  std::vector<std::filesystem::path> optional_ca_files;

  // The blocking client's trust: the agent's own CA bundle file (Config::ca_bundle), which
  // start-up builds from the system store and "amazon_cert.pem"; the system store while there
  // is none.
  static Trust agent_bundle(const struct Config& config);
  // The concurrent phases' trust: the system store, "AmazonRootCA1.pem" of the working
  // folder (required), and "amazon_cert.pem" of the working folder when present (the
  // intermediate that start-up adds to the agent's trust as well).
  static Trust phase(const struct Config& config);
};

// A system store of the platform's own (Windows) is read at most once a minute for the trusts
// made meanwhile; after this the next trust reads it anew.
void reread_system_store();

// ---------------------------------------------------------------------------------------
// Time-outs in seconds; 0 means none. The calls that name their own pass them per request,
// e.g. the sign-in {15, 0, 15} (connect, answer) and the start-up probe {8, 8, 0}.

struct Timeouts {
  double connect = 0;  // until the connection (TLS included) stands
  double total = 0;    // the whole transfer, body included
  double idle = 0;     // the transfer moves slower than Options::min_rate for this long
};

// The limits of each kind of call that the agent does not set per request. Read once from
// the environment (ZARVO_CALL_TIMEOUT, ZARVO_STORAGE_MIN_RATE, ZARVO_STORAGE_STALL_TIME,
// ZARVO_TRANSFER_MIN_RATE_KIB, ZARVO_MAX_ANSWER_MB); tests may lower them.
struct Limits {
  double service_total = 300;     // seconds: whole limit of a service call that names none
  double storage_connect = 15;    // seconds
  long storage_min_rate = 1024;   // bytes/s: a storage transfer slower than this ...
  double storage_stall = 60;      // ... for this many seconds fails
  // A storage transfer of N body bytes may take storage_total_base + N / (storage_total_rate
  // KiB/s) seconds in all: a body trickled just above the stall rate still ends.
  double storage_total_base = 60;  // seconds
  double storage_total_rate = 16;  // KiB/s
  // Longest answer held in memory (every call but a download's body); a longer one fails the
  // call as a BodyError before more of it is read.
  std::uint64_t max_answer = 256ull * 1024 * 1024;  // bytes
};
// The limits with ZARVO_CALL_TIMEOUT, ZARVO_STORAGE_MIN_RATE, ZARVO_STORAGE_STALL_TIME,
// ZARVO_TRANSFER_MIN_RATE_KIB and ZARVO_MAX_ANSWER_MB (MiB) applied (an unset, bad or
// non-positive value keeps the default).
Limits limits_from_environment();

// The whole time limit of a storage transfer of `bytes` body bytes (seconds).
double storage_total(const Limits& limits, std::uint64_t bytes);

// What every Client and Pool made from one Config moved, counted as each call ends
// (thread-safe). `requests` counts every request that went out, each redirect followed and
// every retry of a caller included; a call that failed before sending counts nothing. Bytes
// are HTTP headers and bodies as sent and received, without the TLS and TCP framing.
struct Traffic {
  std::uint64_t requests = 0;
  std::uint64_t bytes_down = 0;
  std::uint64_t bytes_up = 0;
};
class TrafficCounter {
 public:
  void add(std::uint64_t requests, std::uint64_t down, std::uint64_t up);
  // The counts since the last take() (or the start), and the same with a reset to zero.
  Traffic now() const;
  Traffic take();

 private:
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> bytes_down_{0};
  std::atomic<std::uint64_t> bytes_up_{0};
};

// ---------------------------------------------------------------------------------------
// Retry-After. A 429 or 503 answer may name how long the service wants the client to stay
// away: delta-seconds ("20") or an HTTP-date. Every blocking call and every call of a pool
// whose Config names a clock waits that long (at most Config::retry_after_max, through the
// clock, cut short by Config::wake) and sends the request once more; a second busy answer,
// a wait cut short, or an answer without a usable Retry-After is returned (or raised) as it
// came. A request with Request::wait_retry_after false is never sent again (the sign-in: its
// caller paces its own attempts).

// 429 and 503: the statuses whose Retry-After is honoured.
bool is_busy_status(long status);

// The seconds a Retry-After value asks for, at most `cap`: delta-seconds (decimal digits,
// blanks around them allowed) or an HTTP-date, which counts from `now`. Nothing for a
// missing value, garbage, a negative number or a date that is not later than `now`: the
// call then does what it does without the header.
std::optional<double> retry_after_seconds(const std::optional<std::string>& value,
                                          std::chrono::system_clock::time_point now, double cap);

// The latest moment before which the service asked not to be called again, as the busy
// answers of every call made from one Config named it. Thread-safe; copies of a Config share it.
class ServiceBusy {
 public:
  void until(std::chrono::system_clock::time_point t);  // keeps the later of the two
  // Seconds from `now` until that moment; 0 when it has passed or none was named.
  double remaining(std::chrono::system_clock::time_point now) const;

 private:
  std::atomic<std::int64_t> until_ms_{0};
};

// The clock, wake-up and cap of the Retry-After waits; nothing waits without a clock.
struct Pacing {
  Clock* clock = nullptr;
  Event* wake = nullptr;          // "Sync now" and "Exit" end a wait at once
  double retry_after_max = 120;   // ZARVO_RETRY_AFTER_MAX
  std::shared_ptr<ServiceBusy> busy;  // null: not recorded
};

// Where the clients of the agent take their trust and limits from, which service address
// allows plain http, and where their traffic is counted. A plain value: copies count into the
// same counter.
struct Config {
  // The configured service address: plain http:// is spoken only when it is http:// itself.
  std::string service_url;
  // The agent's own CA bundle (empty: the system store stands in for it).
  std::filesystem::path ca_bundle;
  // The system store's bundle file (ZARVO_CA_BUNDLE; empty: OpenSSL's default).
  std::filesystem::path system_store;
  // The working folder with "AmazonRootCA1.pem" and "amazon_cert.pem".
  std::filesystem::path workdir;
  Limits limits;
  // Counts every call.
  std::shared_ptr<TrafficCounter> traffic = std::make_shared<TrafficCounter>();
  // Where download bodies are written (not owned; null: the real file system).
  Env* env = nullptr;
  // How busy answers (429, 503) with Retry-After are waited out.
  Pacing pacing;
  // Set once the agent is ending: every storage transfer of these clients stops within about a
  // second (not owned; null: they run to their end).
  const std::atomic<bool>* stop_transfers = nullptr;

  bool plain_http() const;
};

// ---------------------------------------------------------------------------------------
// Requests and answers

enum class Method { Get, Post, Put, Delete };

struct Body {
  enum class Kind {
    None,  // no body; a POST or PUT sends Content-Length: 0
    Raw,   // `data` as it is, Content-Type from `content_type` when not empty
    Form,  // `form` as application/x-www-form-urlencoded
    File,  // the bytes of `file`, streamed from disk as they are sent (never held whole)
  };
  Kind kind = Kind::None;
  std::string data;
  std::string content_type;
  Params form;
  std::filesystem::path file;
  // File only: the length announced and sent. Exactly this many bytes of the file go out; a
  // file that ends sooner fails the call (TransportError, "file ended after ..."), bytes
  // beyond it are not read. Without it, the file's size when the call starts.
  std::optional<std::uint64_t> file_length;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  Params query;     // appended to url with "?" or "&"
  Headers headers;  // on top of the client's default headers; same name replaces
  Body body;
  std::optional<Timeouts> timeouts;  // replaces the client's time-outs for this call
  bool follow_redirects = true;
  // A busy answer with Retry-After is waited out and the request sent once more (see Pacing).
  bool wait_retry_after = true;
};

// Builders for the common calls.
Request get(std::string url, Headers headers = {});
Request post(std::string url, Headers headers = {});  // empty body
Request post_form(std::string url, Params form, Headers headers = {});
Request post_json(std::string url, const nlohmann::ordered_json& body, Headers headers = {});
Request put_bytes(std::string url, std::string bytes, Headers headers = {});
Request put_file(std::string url, std::filesystem::path file, Headers headers = {},
                 std::optional<std::uint64_t> length = std::nullopt);

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, of the last answer
  std::string body;
  std::string url;  // the effective address after redirects

  // The value of the first header with this name (case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
  // The body parsed as JSON, key order kept; BodyError when it is not JSON.
  nlohmann::ordered_json json() const;
  // Throws StatusError when status is 400 or above; returns *this otherwise.
  const Response& raise_for_status() const;
};

// What download() wrote.
struct Download {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t bytes = 0;  // the size of the file on disk
  std::uint64_t resumed_from = 0;  // bytes kept from an earlier attempt (Expect::resume)
  Placement placement;  // how the file took its place (Expect::keep_replaced)
};

// Largest piece of a body written to disk at once.
inline constexpr std::size_t kDownloadChunk = 1048576;

// ---------------------------------------------------------------------------------------
// Clients

struct Options {
  Trust trust;
  // Plain http:// may be spoken (see Config::service_url).
  bool plain_http = false;
  Limits limits;
  std::shared_ptr<TrafficCounter> traffic;  // null: not counted
  Env* env = nullptr;                       // download bodies; null: Env::system()
  Pacing pacing;                            // Retry-After waits; no clock: none
  Headers default_headers;  // sent with every request
  // When false, libcurl adds none of its own headers ("Accept: */*", "Expect:"); a request
  // then carries only Host, what it names, and what its body needs (Content-Length and, for
  // a form, Content-Type). The storage-address variant: see storage().
  bool implicit_headers = true;
  Timeouts timeouts;
  // Whole limit of a call whose time-outs name no total (0: none).
  double total_cap = 0;
  // Bytes per second below which a transfer counts as stalled (the `idle` time-out).
  long min_rate = 1;
  // Storage transfers (with_storage_limits()): a call whose time-outs name no total gets
  // storage_total() of its body's size (a download's Expect::size, an upload's length), and
  // `stop_transfers` ends it (a TransportError) once it is set.
  bool storage_transfer = false;
  const std::atomic<bool>* stop_transfers = nullptr;  // from Config
  std::size_t max_connections = 1;  // Pool only: simultaneous transfers and kept connections

  // The blocking client of the agent: own CA bundle, no default headers, connect 30 s,
  // idle 120 s, and limits().service_total for the whole call (the calls that name
  // time-outs pass their own).
  static Options agent(const Config& config);
  // A phase pool towards the service: phase trust, `headers` on every call; a call without
  // a total of its own gets limits().service_total.
  static Options service_pool(const Config& config, Headers headers, std::size_t max_connections,
                              Timeouts timeouts);
  // Storage addresses: phase trust, no header of any kind beyond what a request names;
  // connect limits().storage_connect, and the transfer fails when it moves slower than
  // limits().storage_min_rate for limits().storage_stall seconds, or takes longer in all than
  // storage_total() of its size.
  static Options storage(const Config& config, std::size_t max_connections = 1);
  // The storage limits on top of other options (a blocking download with the agent's trust).
  Options& with_storage_limits();
};

// True for a strong entity tag: a quoted text ("..."), not a weak one (W/"..."). Only a strong
// one tells that two answers hold the very same bytes, so only it may join a kept part of a
// body to the rest. Pure.
bool is_strong_etag(const std::string& etag);

// True when a 206 answer whose ETag header is `answered` (nothing: none) continues bytes kept
// under the strong ETag `kept`: both are the same strong tag. Pure.
bool continues_kept_bytes(const std::string& kept, const std::optional<std::string>& answered);

// How a download continues an earlier transfer of the same bytes that was cut.
struct Resume {
  // The unfinished file, kept in the target's folder between attempts under one fixed name of
  // the agent's temporary shape (is_agent_temp_name()), so the next attempt finds it.
  std::filesystem::path partial;
  // Bytes at the start of `partial` that are kept: the request asks for the rest
  // ("Range: bytes=N-"), and the answer is taken only when it is a 206 for exactly that range
  // of a body of Expect::size bytes whose ETag is `if_range`. 0: from the first byte. Needs
  // Expect::size and a strong `if_range`: without one no range is asked.
  std::uint64_t offset = 0;
  // Sent as "If-Range" with a range request: the validator (ETag) of the answer that wrote the
  // kept bytes, so a storage whose bytes changed answers with the whole new body (200), which
  // then replaces the kept bytes.
  std::string if_range;
  // Called once a body from the first byte begins, with its answer's headers, before any of it
  // is written: the caller notes which version the partial file is going to hold. What it
  // throws fails the download.
  std::function<void(const std::vector<std::pair<std::string, std::string>>&)> on_fresh_body;
};

// What a download must be before it may replace its target.
struct Expect {
  // The exact size of the body; a body of another size (a connection that ends early
  // without a Content-Length, or with one too low, a short chunked body) is a TransportError
  // and the target stays as it was.
  std::optional<std::uint64_t> size;
  // The access and modification time (seconds since the epoch) the file gets before it is
  // renamed into place.
  std::optional<std::int64_t> modification_time;
  // Set: the body goes to Resume::partial instead of a fresh temporary file, and a transfer cut
  // after some bytes (a TransportError: the connection ended, stalled or timed out, or a body
  // that ended short of Expect::size) leaves the partial file in place for the next attempt.
  // Every other failure removes it: the disk, a body longer than Expect::size, and a range
  // request answered with anything but its exact range or a whole body (RangeError).
  std::optional<Resume> resume;
  // Set: the finished file takes the target's place through place_file(), with this as what
  // the decision saw there, and whatever it replaces is kept at a temporary name beside it
  // (Download::placement says where and whether it was the file seen). A target held open by
  // another program is a TargetBusy.
  std::optional<std::optional<FileStamp>> keep_replaced;
};

class Client {
 public:
  explicit Client(Options options);  // TrustError
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Any status is an answer; TransportError when none came.
  Response perform(const Request& request);

  // Streams the body of `request` into `target`. The status is checked before any file is
  // created: 400 or above is a StatusError and `target` stays as it was. The body goes in
  // pieces of at most kDownloadChunk bytes to a temporary file in the target's folder,
  // which replaces `target` after the last byte (named by agent_temp_name(), so the target's
  // own name may be as long as the file system allows); on any failure (TransportError for a
  // body cut off or of another size than `expect.size`, filesystem_error for the disk) the
  // temporary file is removed and `target` is untouched. `expect.modification_time` is set on
  // the temporary file before the rename.
  Download download(const Request& request, const std::filesystem::path& target, const Expect& expect = {});

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Pool {
 public:
  explicit Pool(Options options);  // TrustError
  ~Pool();  // waits for nothing: callers must have returned
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Like Client::perform / Client::download; any thread; blocks while every slot is busy.
  Response perform(const Request& request);
  Download download(const Request& request, const std::filesystem::path& target, const Expect& expect = {});

  // The pool for the storage addresses that this pool's calls hand out: Options::storage() with
  // this pool's trust, made at its first use and kept as long as this pool lives. The two share
  // their max_connections slots: a task's address request and its storage transfer run one
  // after the other, and each handle then keeps one connection to each host, so the transfers
  // of one phase reuse their connections and hold no more than max_connections to any host.
  // Requests of the storage pool carry none of this pool's default headers. Any thread.
  Pool& storage();

  const Options& options() const;

 private:
  Pool();  // storage()
  struct Impl;
  std::unique_ptr<Impl> impl_;
};


// One blocking call with Options::agent(config) on a connection of its own, closed when the
// call returns. Operations that make many calls in a row hold a Client instead.
Response request(const Config& config, const Request& request);

// What kept a call from getting an answer, in a few words for a log line: "connection
// refused", "timed out", "connection closed", "host name not resolved", "TLS failed", "no
// connection", "address refused", "proxy refused" (the proxy turned the tunnel down),
// "proxy not reachable", else "no answer".
std::string failure_kind(const TransportError& e);

// The part of a URL that may be logged: scheme, host and path, without query or fragment.
std::string redact(const std::string& url);

// The host of a URL as written: "app.example.com" for "https://app.example.com:8443/kuura",
// without credentials or port, brackets dropped from an IPv6 literal.
std::string url_host(const std::string& url);

// Throws TransportError ("address refused: ...") unless `url` is an https:// address, or an
// http:// one where `plain_http`. Every request passes this before it is sent.
void check_address(const std::string& url, bool plain_http);

// Deepest nesting of arrays and objects an answer may have.
inline constexpr std::size_t kMaxJsonDepth = 256;
// The deepest nesting of arrays and objects in JSON text (brackets inside strings do not
// count); stops counting once it passes `stop_after`.
std::size_t json_depth(std::string_view text, std::size_t stop_after = kMaxJsonDepth);
// Parses JSON text from outside, key order kept. BodyError naming `source` when it is not
// JSON or is nested deeper than kMaxJsonDepth.
nlohmann::ordered_json parse_json(const std::string& text, const std::string& source);

}  // namespace zarvo::http
