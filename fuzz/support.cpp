/*
 * Builds the process-wide surroundings a fuzz target runs in: a temporary working folder, settings
 * that point into it, and an HTTP server on the loopback address. The first setup() call makes the
 * folder, fills the settings and, by asking for the service address, starts the server and
 * redirects the proxy variables to it. For each input a target installs a responder through
 * respond(). Requests arrive on the server's own threads and copy that responder under a mutex.
 * Server and settings last for the whole process, so whatever one input leaves in them is still
 * there for the next.
 */
#include "support.h"

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log/logger.h"
#include "platform/clock.h"

namespace zarvo::fuzz {

namespace fs = std::filesystem;

namespace {

// Pauses return at once; an event wait reports whether the event is set.
class InstantClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  void sleep(double) override {}
  // Never blocks: an unset event gives false at once, as if the time had run out.
  bool wait(Event& event, double) override { return event.is_set(); }
};

fs::path make_workdir() {
  // Shared memory when there is some: the targets write files at every input.
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // mkdtemp() overwrites the X characters in place, so this string must be writable and afterwards
  // holds the real folder name.
  std::string pattern = (base / "zarvo-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder below " + base.string());
  return pattern;
}

// Removes the working folder when static objects are destroyed at normal exit; std::abort() skips
// that, so the folder then stays. The error_code overload keeps a failed removal from throwing out
// of the destructor.
struct Removal {
  fs::path dir;
  ~Removal() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};
Removal removal;

Settings& process_settings() {
  static Settings s;
  return s;
}

}  // namespace

const fs::path& setup() {
  // The static initialiser runs the lambda once, even with concurrent callers. If it throws, the
  // next call starts over with a new folder.
  static const fs::path dir = [] {
    fs::path d = make_workdir();
    removal.dir = d;
    const fs::path pem = fs::path(ZARVO_SOURCE_DIR) / "data" / "AmazonRootCA1.pem";
    fs::copy_file(pem, d / "AmazonRootCA1.pem");
    // The per-user key of protected passwords lives here too, never in the user's home.
    setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    // Not settings(): that calls setup() and would re-enter this unfinished initialisation.
    Settings& s = process_settings();
    s.workdir = d;
    s.ca_bundle = d / "AmazonRootCA1.pem";
    s.ca_bundle_source = d / "AmazonRootCA1.pem";
    s.hosts_file = d / "hosts";
    write_file(s.hosts_file, "127.0.0.1 localhost\n");
    s.data_root = d / "zarvo-pilot-data";
    fs::create_directories(s.data_root);
    s.resolver_flush_command = {"true"};
    // The answer server speaks plain HTTP; the agent speaks it only to a service address
    // that is plain HTTP itself.
    s.baseUrl = service_url();
    // Static because the settings keep only its address.
    static InstantClock instant;
    s.clock = &instant;
    return d;
  }();
  return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

const Settings& settings() {
  setup();
  return process_settings();
}

const http::Config& net() {
  static const http::Config config = settings().http(nullptr);
  return config;
}

UploadTarget upload_target() { return UploadTarget{net(), settings().baseUrl, *settings().clock}; }

void drain_logs() { clear_log_channels(); }

std::vector<std::string> split_answers(std::string_view input) {
  static constexpr std::string_view kSeparator = "\n----\n";
  std::vector<std::string> parts;
  for (;;) {
    auto at = input.find(kSeparator);
    // Without a further separator `at` is npos and substr takes the whole rest. The result
    // therefore has at least one part: empty input gives one empty string, and "a\n----\n" gives
    // "a" and "".
    parts.emplace_back(input.substr(0, at));
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + kSeparator.size());
  }
  return parts;
}

namespace {

struct ServerState {
  httplib::Server server;
  int port = 0;
  std::mutex mutex;
  AnswerServer::Responder responder;
  std::atomic<std::uint64_t> requests{0};
  std::thread thread;
};

ServerState& state() {
  static ServerState* s = new ServerState;  // lives as long as the process
  return *s;
}

}  // namespace

AnswerServer::AnswerServer() {
  ServerState& s = state();
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) {
    ++s.requests;
    Responder r;
    {
      // Only the copy is made under the lock, so a running responder does not hold up respond().
      std::lock_guard lock(s.mutex);
      r = s.responder;
    }
    Answer a = r ? r(req.method, req.target) : Answer{404, "", "text/plain"};
    res.status = a.status;
    res.set_content(a.body, a.content_type);
  };
  for (const char* pattern : {".*"}) {
    s.server.Get(pattern, handler);
    s.server.Post(pattern, handler);
    s.server.Put(pattern, handler);
    s.server.Delete(pattern, handler);
  }
  s.server.set_keep_alive_max_count(100000);
  s.server.set_tcp_nodelay(true);  // headers and body go in two writes: no Nagle wait between them
  // Binding before the thread starts makes the port known to url() from here on.
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("the answer server cannot listen on 127.0.0.1");
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  s.thread.detach();
  while (!s.server.is_running()) std::this_thread::yield();

  // Any address the agent is handed goes to this server.
  const std::string proxy = url();
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    setenv(name, proxy.c_str(), 1);
  // An exemption list inherited from the environment could let requests bypass the proxy.
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
}

AnswerServer& AnswerServer::instance() {
  static AnswerServer* server = new AnswerServer;
  return *server;
}

// Does not wait for a responder that is already running. Targets capture locals by reference, so
// their requests must be over before those locals go.
void AnswerServer::respond(Responder responder) {
  std::lock_guard lock(state().mutex);
  state().responder = std::move(responder);
}

std::string AnswerServer::url() const { return "http://127.0.0.1:" + std::to_string(state().port); }

std::uint64_t AnswerServer::requests() const { return state().requests.load(); }

std::string service_url() { return AnswerServer::instance().url() + "/kuura"; }

std::filesystem::path setup_upload() {
  const std::filesystem::path file = setup() / "plan.xml";
  write_file(file, "<plan/>");
  return file;
}

MachineFiles setup_machine_files() {
  const std::filesystem::path& dir = setup();
  MachineFiles files{dir / "navi" / "UserConfig.xml", dir / "geo" / "UserConfig.xml", dir / "UserConfigMachine.xml"};
  std::filesystem::create_directories(files.navi.parent_path());
  std::filesystem::create_directories(files.geo.parent_path());
  return files;
}

// Looks for the full path, since navi/UserConfig.xml and geo/UserConfig.xml share a file name.
void require_named(const std::exception& e, const std::filesystem::path& file) {
  if (std::string(e.what()).find(file.string()) == std::string::npos) std::abort();
}

}  // namespace zarvo::fuzz
