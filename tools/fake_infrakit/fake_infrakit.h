// An in-process stand-in for the construction cloud: its REST API below "/kuura", the
// single-use storage addresses for downloads and uploads, and a control API below
// "/_control" for scripts. A storage GET names the version's strong ETag and serves
// "Range: bytes=N-" as 206 with Content-Range; an "If-Range" of another ETag gets the whole
// body (200). Tests and the demo only; the agent never links it.
//
//   zarvo::fake::Server srv;                 // TLS on 127.0.0.1, ephemeral port
//   srv.seed_json(R"({"users": [...], "projects": [...]})");
//   // hand srv.ca_pem_path() to the agent as "amazon_cert.pem", point it at srv.base_url()
//   ... run the agent ...
//   for (auto& r : srv.journal()) ...         // what the agent sent
//
// Thread safety: every public member may be called from any thread while the server runs;
// the model is guarded by one mutex, and accessors return copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::fake {

struct Options {
  bool tls = true;                  // false: plain HTTP
  std::string host = "127.0.0.1";   // the address it binds to and names in its URLs
  int port = 0;                     // 0: an ephemeral port
  // Folder for "ca.pem", "server.pem" and "server.key". Empty: a fresh temporary folder,
  // removed by stop(). Files already there are reused when they form a valid set.
  std::string tls_dir;
  // What a document turns into once its bytes have arrived.
  std::string final_state = "PARSING_SUCCESS";
  // Between the PUT and the final state the document shows "PARSING": for this many
  // seconds of real time and for this many document-info answers (both must pass).
  double processing_delay = 0;
  int processing_polls = 0;
  // List documents that wait for the bytes of their upload ticket ("PENDING_UPLOAD", size 0)
  // or are still processing, as a service that lists a ticket's document at once does; every
  // listed record then carries its "state".
  bool list_unfinished = false;
  // The ETag a storage GET names: the version's strong tag, the same tag marked weak
  // (W/"..."), or none at all, as storages that give no strong validator do.
  enum class StorageEtag { Strong, Weak, None };
  StorageEtag storage_etag = StorageEtag::Strong;
  std::size_t threads = 128;        // worker threads; one per open connection
  bool log_requests = false;        // one line per request on standard error
  // Seconds since the epoch (UTC) for new document timestamps; default: the system clock.
  std::function<std::int64_t()> now;

  static Options plain_http() {  // Options{.tls = false} trips -Wmissing-field-initializers
    Options o;
    o.tls = false;
    return o;
  }
};

struct User {
  std::string uuid;
  std::string username;
  std::string password;
  std::string api_key;  // empty: generated when the user is added
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // more fields of the user record
};

struct Project {
  nlohmann::ordered_json id;  // the service's "id" as sent (a number unless seeded otherwise)
  std::string uuid;
  std::string name;
  std::vector<std::string> members;  // user uuids that see it; empty: every user
};

// A folder as the service lists it; folder_path and depth are derived from the tree.
struct Folder {
  std::string uuid;
  std::string name;
  std::string project_uuid;
  std::string parent_uuid;   // empty for the root folder
  std::string folder_path;   // path of the containing folder, "/" for the root's children
  int depth = 0;             // 0 for the root folder
  // Fields that replace the record's own in the folder tree listing (a seed's "listed"): an
  // odd record such as "depth": 1.0 or "folderPath": null. Empty: none.
  nlohmann::ordered_json listed = nlohmann::ordered_json::object();
  nlohmann::ordered_json record() const;  // the folder record as the service makes it
  nlohmann::ordered_json listed_record() const;  // the same with `listed` applied: as the listing sends it
};

// A document; filesize is the size of bytes.
struct Document {
  std::string uuid;
  std::string name;
  std::string folder_uuid;
  std::string folder_path;   // derived: the holding folder's full path
  std::string timestamp;     // "%Y-%m-%dT%H:%M:%SZ" (or whatever was seeded)
  std::string creator_uuid;
  std::string state = "AVAILABLE";
  std::string description;   // as sent in the upload ticket request
  std::string bytes;
  nlohmann::ordered_json record() const;  // the document record as the listing sends it
};

// Equipment: the record is sent as stored; "uuid" is always set.
struct Equipment {
  std::string project_uuid;
  nlohmann::ordered_json record;
  std::string uuid() const { return record.value("uuid", ""); }
};

// A logpoint as posted: the form fields, in the order received.
struct Logpoint {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field(const std::string& name) const;  // "" when absent
};

struct Position {
  std::string equipment_uuid;
  std::string northing;
  std::string easting;
};

// One answered (or dropped) request.
struct JournalEntry {
  std::string endpoint;  // e.g. "GET /v1/projects", "PUT storage"; see endpoint names below
  std::string method;
  std::string path;      // without the query
  std::string query;     // raw, without "?"
  std::multimap<std::string, std::string> headers;  // names as sent
  std::size_t body_size = 0;
  std::string body;      // the request body, except for storage PUTs (size only)
  int status = 0;        // 0 when the connection was closed before an answer
  int peer_port = 0;     // the client's port: calls on one kept connection share it
  bool has_header(const std::string& name) const;  // case-insensitive
  std::string header(const std::string& name) const;
};

// Endpoint names, used in the journal and to aim faults:
//   "POST /apilogin.json", "GET /v1", "GET /v1/projects", "GET /v1/project/{uuid}/folders",
//   "GET /v1/folder/{uuid}/documents", "POST /v1/folder", "GET /v1/user/{uuid}",
//   "GET /v1/equipment/by-project/{uuid}", "POST /v1/equipment",
//   "POST /v1/equipment/{uuid}/position", "POST /v1/logpoint",
//   "POST /v1/document/{uuid}/async-download", "POST /v1/document/async-upload",
//   "POST /v1/image/async-upload", "GET /v1/document/{uuid}", "GET storage", "PUT storage",
//   and "unknown" for anything else below "/kuura".

struct Fault {
  enum class Kind {
    Status,    // answer `status` with `body` (JSON content type when it parses, else text)
    NotJson,   // answer `status` with an HTML body, not JSON
    Delay,     // wait `delay` seconds, then answer normally
    Close,     // close the connection before any answer
    Truncate,  // send the normal answer's headers and only its first `cut_after` body bytes
    // The normal answer's first `cut_after` body bytes, framed as a complete answer:
    ShortLength,    // with a Content-Length of just those bytes (a length too low)
    ShortUnframed,  // without Content-Length, the connection closed after them
    ShortChunked,   // chunked, the last chunk after them
    Trickle,   // the normal answer, its body at `rate` bytes per second
    Oversize,  // the normal body and `cut_after` more bytes, with a Content-Length of them all
    Endless,   // the normal body, then bytes without end (chunked) until the client goes
    Redirect,  // answer `status` (302) with "Location: `location`"
    Address,   // the normal answer with its "downloadUrl" or "uploadUrl" replaced by `location`
    // Storage GETs with a Range header: the whole body with 200 (a storage that ignores
    // ranges), or a 206 that names and sends the whole body instead of the asked range.
    WholeBody,
    WrongRange,
    // The normal answer of a listing with `body` (raw text, not judged) put in as the first
    // record of its "documents" or "folders" list.
    InsertRecord,
  };
  std::string endpoint;   // an endpoint name as above; "*": every endpoint but those in `except`
  std::vector<std::string> except;  // with "*": endpoints it leaves alone
  // Extra headers of a Status or NotJson answer (e.g. {"Retry-After", "20"}).
  std::vector<std::pair<std::string, std::string>> headers;
  Kind kind = Kind::Status;
  int status = 500;
  std::string body = R"({"message":"injected fault"})";
  double delay = 0;       // also applied before the other kinds
  std::size_t cut_after = 0;
  double cut_share = -1;  // Truncate: when 0..1, the cut lies at this share of the body instead
  double rate = 2;        // Trickle: bytes per second
  std::string location;   // Redirect, Address: the address; "{root}" stands for root_url()
  std::string uuid;       // only calls whose path holds this identifier; empty: all calls
  int skip = 0;           // let this many matching calls pass first (N-th call: skip = N-1)
  int times = 1;          // how many matching calls in a row it hits; -1: every call

  static Fault answer(std::string endpoint, int status, std::string body);
  static Fault not_json(std::string endpoint, int status = 200);
  static Fault delayed(std::string endpoint, double seconds);
  static Fault close(std::string endpoint);
  static Fault truncate(std::string endpoint, std::size_t cut_after);
  // Truncate after `percent` % of the body's bytes, whatever its size.
  static Fault cut_at_percent(std::string endpoint, double percent);
  static Fault range_answer(Kind kind);  // WholeBody or WrongRange, on "GET storage"
  static Fault short_body(std::string endpoint, Kind kind, std::size_t cut_after);
  static Fault trickle(std::string endpoint, double bytes_per_second);
  static Fault oversize(std::string endpoint, std::size_t extra_bytes);
  static Fault endless(std::string endpoint);
  static Fault redirect(std::string endpoint, std::string location, int status = 302);
  // A 200 answer of valid JSON nested `levels` deep: {"documents": [[[...]]]}.
  static Fault deep_json(std::string endpoint, std::size_t levels);
  // A 200 answer to an address request naming `url` ("downloadUrl"), or to a document ticket
  // naming `url` ("uploadUrl", with a "document" in "PENDING_UPLOAD" made as usual).
  static Fault address(std::string endpoint, std::string url);
  // The normal listing with the raw text `record` as the first entry of its list.
  static Fault insert_record(std::string endpoint, std::string record);
  Fault& nth(int n) { skip = n - 1; return *this; }     // hit the n-th matching call (1-based)
  Fault& repeat(int n) { times = n; return *this; }     // hit n calls in a row
  Fault& only(std::string id) { uuid = std::move(id); return *this; }
};

class Server {
 public:
  explicit Server(Options options = {});  // starts serving; throws std::runtime_error on failure
  ~Server();                              // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void stop();  // idempotent; ends delays early, joins the threads

  int port() const;
  std::string root_url() const;  // "https://127.0.0.1:PORT"
  std::string base_url() const;  // root_url() + "/kuura"
  // The PEM file of the test CA that signed the server certificate (empty with plain HTTP).
  // The agent trusts it when it is copied into its working folder as "amazon_cert.pem".
  std::string ca_pem_path() const;

  // --- seeding: adds to the model; throws std::invalid_argument with a clear message on a
  // malformed seed, leaving the model as it was.
  void seed_json(const std::string& text);
  void seed_file(const std::string& path);

  // --- the model
  std::string add_user(User user);            // returns the uuid
  std::vector<User> users() const;
  std::optional<User> user_by_name(const std::string& username) const;

  // Adds the project with its root folder "root"; returns the root folder's uuid.
  std::string add_project(Project project);
  std::vector<Project> projects() const;
  std::optional<Project> project_by_name(const std::string& name) const;

  std::string add_folder(const std::string& parent_uuid, const std::string& name);
  // Creates every missing folder of `path` ("/00 ZARVO-PILOT-DATA/op1_8XK2/Trench") below the
  // project's root folder; returns the uuid of the last one (the root's for "/").
  std::string ensure_folder_path(const std::string& project_uuid, const std::string& path);
  std::optional<Folder> folder(const std::string& uuid) const;
  std::optional<Folder> folder_by_path(const std::string& project_uuid,
                                       const std::string& path) const;
  std::string root_folder(const std::string& project_uuid) const;
  std::vector<Folder> folders(const std::string& project_uuid) const;  // tree order
  void rename_folder(const std::string& uuid, const std::string& name);
  void delete_folder(const std::string& uuid);  // with everything below it

  // Adds a document in state "AVAILABLE"; an empty timestamp means now, an empty uuid a new one.
  std::string add_document(const std::string& folder_uuid, const std::string& name,
                           const std::string& bytes, const std::string& timestamp = "",
                           const std::string& creator_uuid = "", const std::string& uuid = "");
  std::optional<Document> document(const std::string& uuid) const;
  std::optional<Document> document_by_path(const std::string& project_uuid,
                                           const std::string& folder_path,
                                           const std::string& name) const;
  std::vector<Document> documents(const std::string& folder_uuid) const;  // every state
  std::vector<Document> all_documents() const;
  // Replaces the bytes and sets the timestamp (empty: now), as an edit in the web app does.
  void update_document(const std::string& uuid, const std::string& bytes,
                       const std::string& timestamp = "");
  void rename_document(const std::string& uuid, const std::string& name);
  void move_document(const std::string& uuid, const std::string& folder_uuid);
  void set_document_state(const std::string& uuid, const std::string& state);
  void set_document_timestamp(const std::string& uuid, const std::string& timestamp);
  void delete_document(const std::string& uuid);

  std::string add_equipment(const std::string& project_uuid, nlohmann::ordered_json record);
  std::vector<Equipment> equipment(const std::string& project_uuid = "") const;  // "": all

  std::vector<Logpoint> logpoints() const;
  std::vector<Position> positions() const;

  // The whole model as JSON (the control API's GET /_control/model).
  nlohmann::ordered_json model_json() const;

  // --- the request journal, oldest first
  std::vector<JournalEntry> journal() const;
  std::vector<JournalEntry> journal(const std::string& endpoint) const;
  // The calls of `endpoint` received so far, answered or not: a call held up by a delay is
  // counted as it arrives, its journal entry comes with its answer.
  std::size_t received(const std::string& endpoint) const;
  void clear_journal();  // and the counts of received()

  // --- faults
  void add_fault(Fault fault);
  void clear_faults();
  void set_storage_etag(Options::StorageEtag kind);  // from the next storage GET on

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Text of a time in the service's timestamp form, "%Y-%m-%dT%H:%M:%SZ" (UTC).
std::string format_timestamp(std::int64_t seconds_since_epoch);

}  // namespace zarvo::fake
