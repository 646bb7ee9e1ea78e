// The HTTP layer against the fake service over TLS, and against a small plain server of
// its own where the pool's limits are counted.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <curl/curl.h>
#include <openssl/x509.h>

#include "client/http.h"
#include "fixture.h"
#include "support/fake_clock.h"

namespace zarvo {
namespace {

using test::names_in;
using test::slurp;
using test::spit;

// Drives the HTTP layer against the fake TLS service and checks both ends of an exchange: what the
// caller gets back or catches, and what the server's journal recorded. Tests queue faults on the
// server to shape its answers, then send through http::request, a Client or a Pool built from
// `net`. The trust tests change the certificate files in the work folder before they build a
// client. The download tests start from a target that already holds old content. The pool's limits
// are measured on a plain local server that counts running handlers and client ports.
class HttpTest : public test::ServiceTest {};

// Takes the agent options for `net` and replaces the trust alone, so a test that uses this differs
// from the agent's normal client in nothing but its authorities.
http::Options with_trust(const http::Config& net, http::Trust trust) {
  http::Options o = http::Options::agent(net);
  o.trust = std::move(trust);
  return o;
}

// The platform's store alone.
http::Trust system_store_only() {
  http::Trust t;
  t.system_store = true;
  return t;
}

// One file that must exist.
http::Trust required_file(const std::filesystem::path& pem) {
  http::Trust t;
  t.ca_files = {pem};
  return t;
}

// Lower-cases the names and collects them in a set, so a comparison ignores case, order and
// repeats: "Host" and "host" give one entry. Values are dropped and have to be checked separately.
std::set<std::string> header_names(const fake::JournalEntry& e) {
  std::set<std::string> out;
  for (const auto& [k, v] : e.headers) {
    std::string name = k;
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // signed, hence the cast to unsigned char first.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert(name);
  }
  return out;
}

}  // namespace

// --- error kinds -------------------------------------------------------------------------

TEST_F(HttpTest, AnyStatusIsAnAnswerAndOnlyRaiseForStatusJudgesIt) {
  srv.add_fault(fake::Fault::answer("GET /v1", 404, R"({"message":"nope"})"));
  auto r = http::request(net, http::get(srv.base_url() + "/v1"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["message"], "nope");
  try {
    r.raise_for_status();
    FAIL() << "no StatusError";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.kind(), http::Error::Kind::Status);
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos);
  }
}

TEST_F(HttpTest, NoAnswerIsATransportErrorWithCurlsText) {
  // Each case installs its own fault and builds its own request inside `setup`, because the loop
  // clears the server's faults before calling it.
  struct Case {
    const char* name;
    std::function<http::Request(fake::Server&)> setup;
    int code;
  };
  // The third case needs no fault: the .invalid domain is reserved and does not resolve, so the
  // call fails before any connection is made.
  const std::vector<Case> cases = {
      {"closed connection",
       [](fake::Server& s) {
         s.add_fault(fake::Fault::close("GET /v1"));
         return http::get(s.base_url() + "/v1");
       },
       CURLE_GOT_NOTHING},
      {"time-out",
       [](fake::Server& s) {
         s.add_fault(fake::Fault::delayed("GET /v1", 5));
         auto r = http::get(s.base_url() + "/v1");
         // The limit of 0.3 is far below the fault's delay of 5, so the call has to give up before
         // the answer comes.
         r.timeouts = http::Timeouts{2, 0.3, 0};
         return r;
       },
       CURLE_OPERATION_TIMEDOUT},
      {"unknown host", [](fake::Server&) { return http::get("https://no-such-host.invalid/kuura/v1"); },
       CURLE_COULDNT_RESOLVE_HOST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault left over from the case before would otherwise shape this one's answer.
    srv.clear_faults();
    try {
      http::request(net, c.setup(srv));
      FAIL() << "no TransportError";
    } catch (const http::TransportError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_EQ(e.kind(), http::Error::Kind::Transport);
      EXPECT_EQ(e.timed_out(), c.code == CURLE_OPERATION_TIMEDOUT);
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
}

TEST_F(HttpTest, BodyThatIsNotJsonIsABodyError) {
  srv.add_fault(fake::Fault::not_json("GET /v1/projects"));
  // The request itself succeeds with status 200. The body is judged when json() is called, so a
  // caller that never asks for JSON sees no error.
  auto r = http::request(net, http::get(srv.base_url() + "/v1/projects", hed));
  EXPECT_EQ(r.status, 200);
  EXPECT_THROW(r.json(), http::BodyError);
}

// --- trust -------------------------------------------------------------------------------

TEST_F(HttpTest, OnlyTheConfiguredAuthoritiesAreTrusted) {
  // The system store alone does not know the test CA, and the library's default CA path
  // must not slip in beside it.
  http::Client system_only(with_trust(net, system_store_only()));
  try {
    system_only.perform(http::get(srv.base_url() + "/v1"));
    FAIL() << "the fake's certificate was accepted";
  } catch (const http::TransportError& e) {
    // The exact code matters here: a refused connection would also be a TransportError, but would
    // say nothing about trust.
    EXPECT_EQ(e.code(), CURLE_PEER_FAILED_VERIFICATION) << e.what();
  }

  // The phase trust: a root file that does not hold the test CA, and the test CA in
  // "amazon_cert.pem", which is taken when present.
  spit(work.path() / "AmazonRootCA1.pem", slurp(X509_get_default_cert_file()));
  EXPECT_NO_THROW(http::Client(http::Options::storage(net)).perform(http::get(srv.base_url() + "/v1")));
  std::filesystem::remove(work.path() / "amazon_cert.pem");
  // A new Client is built so that it sees the folder without the optional file. Its absence is no
  // TrustError: construction goes through, and the call fails because the remaining roots do not
  // know the test CA.
  EXPECT_THROW(http::Client(http::Options::storage(net)).perform(http::get(srv.base_url() + "/v1")),
               http::TransportError);
}

TEST_F(HttpTest, MissingRequiredCertificateFileIsATrustError) {
  std::filesystem::remove(work.path() / "AmazonRootCA1.pem");
  // Constructing the pool is enough to throw; no request is made. A required file that is missing
  // is thus reported before any transfer starts.
  EXPECT_THROW(http::Pool(http::Options::storage(net)), http::TrustError);
  EXPECT_THROW(http::Client(with_trust(net, required_file(work.path() / "missing.pem"))), http::TrustError);
}

// --- what goes on the wire ---------------------------------------------------------------

TEST_F(HttpTest, BareClientSendsOnlyWhatTheRequestNames) {
  const std::string folder = srv.add_project({1, "", "P", {}});
  auto ticket = http::post(srv.base_url() + "/v1/image/async-upload", hed);
  // The values are picked to show the encoding: the space becomes %20, "&" becomes %26 and "/"
  // becomes %2F. An unescaped "&" would split the file name into two parameters.
  ticket.query = {{"folderUuid", folder}, {"size", "5"}, {"filename", "a b&c.png"}, {"contentType", "application/octet-stream"}};
  auto answer = http::request(net, ticket);
  ASSERT_EQ(answer.status, 200) << answer.body;

  http::Options bare = http::Options::agent(net);
  // With implicit headers off, a request carries the headers it names and Host. The ticket above
  // went through http::request with the normal options.
  bare.implicit_headers = false;
  http::Client client(bare);
  client.perform(http::get(srv.base_url() + "/v1"));
  // The length is 5 in three places that have to agree: the size asked for in the ticket, the
  // Content-Length header and the body "12345".
  auto put = client.perform(http::put_bytes(answer.json()["uploadUrl"], "12345",
                                            {{"Content-Type", "application/octet-stream"}, {"Content-Length", "5"}}));
  EXPECT_EQ(put.status, 200);

  auto ticket_call = srv.journal("POST /v1/image/async-upload");
  ASSERT_EQ(ticket_call.size(), 1u);
  EXPECT_EQ(ticket_call[0].query,
            "folderUuid=" + folder + "&size=5&filename=a%20b%26c.png&contentType=application%2Foctet-stream");
  EXPECT_EQ(ticket_call[0].body_size, 0u);
  // libcurl adds a form Content-Type to a POST by default, even when the body is empty, so its
  // absence has to be checked.
  EXPECT_FALSE(ticket_call[0].has_header("Content-Type"));
  auto probe = srv.journal("GET /v1");
  ASSERT_EQ(probe.size(), 1u);
  // Comparing the whole set also catches headers that libcurl adds by itself, such as Accept.
  // Looking for single names would miss them.
  EXPECT_EQ(header_names(probe[0]), std::set<std::string>{"host"});
  auto stored = srv.journal("PUT storage");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(header_names(stored[0]), (std::set<std::string>{"host", "content-type", "content-length"}));
  EXPECT_EQ(stored[0].header("Content-Length"), "5");
  EXPECT_EQ(stored[0].body_size, 5u);
}

TEST_F(HttpTest, FormAndJsonBodiesAreEncodedWithTheirContentType) {
  // The password holds characters that would break a form body: unescaped, "&" would start a new
  // field. "ä" is two bytes in UTF-8, so it becomes %C3%A4.
  http::request(net, http::post_form(srv.base_url() + "/apilogin.json", {{"username", "op1@example.com"}, {"password", "a b&c=ä"}}));
  // "z" stands before "a" on purpose. ordered_json keeps the insertion order, where nlohmann's
  // plain json type would sort the keys, and the body is compared as exact text below.
  nlohmann::ordered_json j = {{"z", 1}, {"a", "ü"}};
  http::request(net, http::post_json(srv.base_url() + "/v1/equipment", j, hed));

  auto login = srv.journal("POST /apilogin.json");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, "username=op1%40example.com&password=a%20b%26c%3D%C3%A4");
  EXPECT_EQ(login[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(login[0].has_header("Authorization"));
  auto eq = srv.journal("POST /v1/equipment");
  ASSERT_EQ(eq.size(), 1u);
  EXPECT_EQ(eq[0].body, R"({"z":1,"a":"ü"})");
  EXPECT_EQ(eq[0].header("Content-Type"), "application/json");
  EXPECT_EQ(eq[0].header("Authorization"), "Bearer " + api_key);
}

// The body "123" has 3 bytes and the header claims 4. This is reported as std::invalid_argument, a
// caller's mistake, and the empty journal shows that nothing reached the storage endpoint.
TEST_F(HttpTest, ContentLengthThatDisagreesWithTheBodyIsRefused) {
  EXPECT_THROW(http::request(net, http::put_bytes(srv.root_url() + "/storage/x", "123", {{"Content-Length", "4"}})),
               std::invalid_argument);
  EXPECT_TRUE(srv.journal("PUT storage").empty());
}

// --- downloads ---------------------------------------------------------------------------

class HttpDownloadTest : public HttpTest {
 protected:
  // A storage address for a document holding `bytes`.
  std::string address(const std::string& bytes) {
    std::string root = srv.add_project({1, "", "P", {}});
    std::string doc = srv.add_document(root, "d.bin", bytes);
    auto r = http::request(net, http::post(srv.base_url() + "/v1/document/" + doc + "/async-download", hed));
    return r.json()["downloadUrl"];
  }
  // The target has a folder of its own, so names_in sees what the download leaves there and not
  // the certificate files in the work folder.
  std::filesystem::path target() const { return work.path() / "out" / "d.bin"; }
  void SetUp() override {
    // The base version has to run first: it fills `net` and `hed`, which address() needs, and
    // GoogleTest does not call it for an override.
    HttpTest::SetUp();
    std::filesystem::create_directory(work.path() / "out");
    spit(target(), "old content");
  }
};

TEST_F(HttpDownloadTest, BodyReplacesTheTargetWholeAndLeavesNothingElse) {
  std::string bytes(3 * 1048576 + 17, '\0');
  // The pattern repeats every 251 bytes (0, 7, 14 and so on). As 251 is prime, it does not line up
  // with power-of-two buffers, so a lost or swapped block would show. The values include zero
  // bytes and bytes above 127.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  http::Pool storage(http::Options::storage(net));
  auto d = storage.download(http::get(address(bytes)), target());
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.bytes, bytes.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 3 MB on a mismatch.
  EXPECT_TRUE(slurp(target()) == bytes);
  EXPECT_EQ(names_in(work.path() / "out"), std::set<std::string>{"d.bin"});
}

TEST_F(HttpDownloadTest, FailedTransferLeavesTheTargetUntouched) {
  struct Case {
    const char* name;
    fake::Fault fault;
    http::Error::Kind kind;
  };
  // The cut at 100000 falls inside the 400000-byte body, so that failure comes after data has
  // arrived. In the 403 case download() raises the status error by itself, where perform() leaves
  // that to raise_for_status; the error page must not end up in the target.
  const std::vector<Case> cases = {
      {"403", fake::Fault::answer("GET storage", 403, "<Error>AccessDenied</Error>"), http::Error::Kind::Status},
      {"cut off", fake::Fault::truncate("GET storage", 100000), http::Error::Kind::Transport},
      {"closed", fake::Fault::close("GET storage"), http::Error::Kind::Transport},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clear_faults();
    // The address is fetched after the old faults are cleared and before the new one is added, so
    // the fault is there for the storage transfer alone.
    std::string url = address(std::string(400000, 'x'));
    srv.add_fault(c.fault);
    http::Client storage(http::Options::storage(net));
    try {
      storage.download(http::get(url), target());
      FAIL() << "no failure";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
    EXPECT_EQ(slurp(target()), "old content");
    EXPECT_EQ(names_in(work.path() / "out"), std::set<std::string>{"d.bin"});
  }
}

TEST_F(HttpDownloadTest, TargetFolderThatIsMissingIsADiskError) {
  http::Client storage(http::Options::storage(net));
  // The missing folder is not created. The error is a std::filesystem::filesystem_error, so a
  // handler for http::Error alone would not catch it.
  EXPECT_THROW(storage.download(http::get(address("abc")), work.path() / "nowhere" / "d.bin"),
               std::filesystem::filesystem_error);
}

// --- the pool's limits -------------------------------------------------------------------

// A plain HTTP server that counts the handlers running at once and the connections used.
class CountingServer {
 public:
  CountingServer() {
    // 32 workers are more than the 12 callers of the test, so a low peak comes from the pool under
    // test and not from this server.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // A connection may serve up to 1000 requests, far above the 36 sent, so the server does not
    // close connections by count and push the number of ports up.
    server_.set_keep_alive_max_count(1000);
    server_.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      int now = ++running_;
      int seen = peak_.load();
      // Raises the peak to `now` without a lock. When another thread changed the peak first, the
      // exchange fails and reloads `seen`: with now 3 and seen 2, a thread that just stored 3
      // makes seen 3, and the loop ends.
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mutex_);
        // All clients share one host, so the remote port is what tells one connection from
        // another.
        ports_.insert(req.remote_port);
      }
      // Holds the handler long enough for calls to overlap; without the pause the peak could stay
      // at 1.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The count drops before the handler returns and the answer is sent. Later, a client could
      // start its next request while the old one still counted, and the peak would read too high.
      --running_;
      res.set_content("ok", "text/plain");
    });
    // Binding comes before the serving thread starts, so the port is known when url() is first
    // called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test::serve_after_bind(server_);
  }
  ~CountingServer() {
    // stop() makes the serving loop return so that join() can finish. Both must come before the
    // members go, since the handler uses them through `this`.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }
  int peak() const { return peak_; }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return ports_.size();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> running_{0};
  std::atomic<int> peak_{0};
  std::mutex mutex_;
  std::set<int> ports_;
};

TEST(HttpPool, BoundsSimultaneousTransfersAndReusesItsConnections) {
  CountingServer server;
  // A plain test service: http:// is spoken only when the service address is http:// too.
  Settings settings;
  settings.baseUrl = server.url();
  // These settings did not go through trust_service, so no certificate files were prepared for
  // them. The system store names none, and the server speaks plain HTTP.
  http::Options options = with_trust(settings.http(nullptr), system_store_only());
  options.max_connections = 3;
  http::Pool pool(options);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // 12 threads with 3 requests each make the 36 answers expected below. Four times as many callers
  // as connections means some have to wait for a free one.
  for (int t = 0; t < 12; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 3; ++i)
        if (pool.perform(http::get(server.url())).body == "ok") ++ok;
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok, 36);
  EXPECT_LE(server.peak(), 3);
  EXPECT_GE(server.peak(), 2);  // the callers did run side by side
  // 36 requests over at most 3 ports prove the reuse; a new connection for each request would give
  // far more.
  EXPECT_LE(server.connections(), 3u);
}

}  // namespace zarvo

namespace zarvo {

// --- addresses, nesting, limits ------------------------------------------------------------

TEST_F(HttpTest, OnlyHttpsIsSpokenUnlessTheServiceAddressIsPlainHttp) {
  const struct {
    const char* base;
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://cloud.example/kuura", "https://storage.example/x?sig=1", true},
      {"https://cloud.example/kuura", "HTTPS://storage.example/x", true},
      {"https://cloud.example/kuura", "http://storage.example/x", false},
      {"https://cloud.example/kuura", "ftp://storage.example/x", false},
      {"https://cloud.example/kuura", "file:///etc/passwd", false},
      {"https://cloud.example/kuura", "storage.example/x", false},  // curl would guess http
      {"https://cloud.example/kuura", "", false},
      {"http://127.0.0.1:8080/kuura", "http://127.0.0.1:8080/storage/t", true},
      {"http://127.0.0.1:8080/kuura", "https://storage.example/x", true},
      {"http://127.0.0.1:8080/kuura", "gopher://127.0.0.1:70/", false},
  };
  for (const auto& c : cases) {
    settings.baseUrl = c.base;
    // The permission comes from the service address alone, not from the address being checked.
    const bool plain_http = settings.http(nullptr).plain_http();
    if (c.allowed) {
      EXPECT_NO_THROW(http::check_address(c.url, plain_http)) << c.base << " " << c.url;
    } else {
      try {
        http::check_address(c.url, plain_http);
        ADD_FAILURE() << "allowed: " << c.url;
      } catch (const http::TransportError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("address refused: ", 0), 0u) << e.what();
        EXPECT_EQ(std::string(e.what()).find("sig=1"), std::string::npos) << e.what();
      }
    }
  }
}

// The host that the probe and the sign-in's resolver repair name.
TEST(UrlHost, IsTheHostWithoutCredentialsPortOrBrackets) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://App.Infrakit.com/kuura", "App.Infrakit.com"},
      {"https://cloud.example:8443/kuura?x=1", "cloud.example"},
      {"https://user:secret@cloud.example/kuura", "cloud.example"},
      {"https://[::1]:8443/kuura", "::1"},
      {"https://cloud.example#top", "cloud.example"},
      {"https://127.0.0.1", "127.0.0.1"},
      {"cloud.example:443/kuura", "cloud.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::url_host(c.url), c.host) << c.url;
}

TEST_F(HttpTest, RedirectToPlainHttpIsRefusedAndTheOtherHostNeverAsked) {
  test::PageServer page;
  srv.add_fault(fake::Fault::redirect("GET /v1", page.url()));
  try {
    http::request(net, http::get(srv.base_url() + "/v1"));
    ADD_FAILURE() << "the redirect was followed";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("redirect refused: only https:// addresses are accepted", 0), 0u)
        << e.what();
  }
  // The error text alone would not show that the other server was left alone; its hit counter
  // does.
  EXPECT_EQ(page.hits(), 0);
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  // Example: in {"a":[1,{"b":[]}]} four brackets are open at the deepest point. An escaped quote
  // does not end a string, while an escaped backslash before a quote does not keep it open.
  // Surplus closing brackets do not push the count below zero, so "]]]][[" gives 2.
  const struct {
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"42", 0},
      {R"({"a":[1,{"b":[]}]})", 4},
      {R"({"a":"[[[[{{{{"})", 1},
      {R"({"a":"\"[[[[","b":[[]]})", 3},
      {R"(["\\",[[]]])", 3},
      {"]]]][[", 2},
      {std::string(300, '['), 257},  // stops counting once past the bound
  };
  for (const auto& c : cases) EXPECT_EQ(http::json_depth(c.text), c.depth) << c.text.substr(0, 40);
}

TEST_F(HttpTest, AnswerNestedTooDeepIsABodyErrorAndTheBoundItselfParses) {
  const std::size_t bound = http::kMaxJsonDepth;
  http::Response ok;
  ok.body = std::string(bound, '[') + std::string(bound, ']');
  EXPECT_NO_THROW(ok.json());

  // 257 is the first depth past the bound of 256. Fetching the answer succeeds in both rounds;
  // json() refuses it.
  for (std::size_t levels : {bound + 1, std::size_t{100000}}) {
    SCOPED_TRACE(levels);
    srv.clear_faults();
    srv.add_fault(fake::Fault::deep_json("GET /v1/projects", levels));
    auto answer = http::request(net, http::get(srv.base_url() + "/v1/projects", hed));
    try {
      answer.json();
      ADD_FAILURE() << "parsed";
    } catch (const http::BodyError& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper than 256 levels"), std::string::npos) << e.what();
    }
  }
}

TEST_F(HttpTest, TricklingAnswersEndAtTheCallsLimit) {
  // Limits lowered for the test.
  settings.http_limits.service_total = 2;
  settings.http_limits.storage_stall = 2;
  net = settings.http(nullptr);
  const std::string root = srv.add_project({1, "", "Baustelle", {}});
  const std::string doc = srv.add_document(root, "slow.bin", std::string(4000, 's'));

  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"listing on the blocking client",
       [&] {
         srv.add_fault(fake::Fault::trickle("GET /v1/project/{uuid}/folders", 2));
         http::request(net, http::get(srv.base_url() + "/v1/project/" + srv.projects()[0].uuid + "/folders?depth=-1", hed));
       }},
      {"service pool call without a total of its own",
       [&] {
         srv.add_fault(fake::Fault::trickle("GET /v1/projects", 2));
         http::Pool pool(http::Options::service_pool(net, hed, 1, {15, 0, 120}));
         pool.perform(http::get(srv.base_url() + "/v1/projects"));
       }},
      {"storage transfer above the rate floor, past the total its size allows",
       [&] {
         // 4000 bytes at 4 KiB/s after a base of 1 s: about 2 s, where the trickle takes 200 s.
         http::Config c = net;
         c.limits.storage_min_rate = 1;
         c.limits.storage_stall = 600;
         c.limits.storage_total_base = 1;
         c.limits.storage_total_rate = 4;
         auto address = http::request(net, http::post(srv.base_url() + "/v1/document/" + doc + "/async-download", hed));
         srv.add_fault(fake::Fault::trickle("GET storage", 20));
         http::Pool storage(http::Options::storage(c));
         http::Expect e;
         e.size = 4000;
         storage.download(http::get(address.json()["downloadUrl"].get<std::string>()), work.path() / "slow.bin", e);
       }},
      {"storage transfer below the rate floor",
       [&] {
         auto address = http::request(net, http::post(srv.base_url() + "/v1/document/" + doc + "/async-download", hed));
         srv.add_fault(fake::Fault::trickle("GET storage", 2));
         http::Pool storage(http::Options::storage(net));
         storage.download(http::get(address.json()["downloadUrl"].get<std::string>()), work.path() / "slow.bin");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    try {
      c.call();
      ADD_FAILURE() << "the trickle was waited out";
    } catch (const http::TransportError& e) {
      EXPECT_TRUE(e.timed_out()) << e.what();
    }
    // Ended by its limit (2 s here), long before the trickle would have.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    srv.clear_faults();
  }
  EXPECT_FALSE(std::filesystem::exists(work.path() / "slow.bin"));
}

}  // namespace zarvo

// --- Retry-After -------------------------------------------------------------------------

namespace zarvo {
namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT" for `t`, as a service writes an HTTP-date.
std::string http_date(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&tt));
  return buf;
}

}  // namespace

TEST(RetryAfter, SecondsOrADateAtMostTheCapElseNothing) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string> value;
    double cap;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"20", 120, 20},
      {" 7 ", 120, 7},
      {"0", 120, 0},
      {"500", 120, 120},                       // capped
      {"99999999999999999999", 120, 120},      // longer than any clock: the cap
      {"20", 0, 0},                            // a cap of 0: at once
      {http_date(now + seconds(45)), 120, 45},
      {http_date(now + seconds(3600)), 120, 120},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 120, std::nullopt},  // the obsolete form, long past
      {http_date(now - seconds(10)), 120, std::nullopt},      // past: the call's own default
      {http_date(now), 120, std::nullopt},
      {std::nullopt, 120, std::nullopt},
      {"", 120, std::nullopt},
      {"soon", 120, std::nullopt},
      {"now", 120, std::nullopt},
      {"-5", 120, std::nullopt},
      {"1.5", 120, std::nullopt},
      {"20 s", 120, std::nullopt},
      {"Mon, 99 Foo 2027 99:99:99 GMT", 120, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::retry_after_seconds(c.value, now, c.cap), c.want) << (c.value ? *c.value : "(none)") << " cap " << c.cap;
}

TEST_F(HttpTest, BusyAnswerIsWaitedOutAsItSaysAndSentOnceMore) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> retry_after;  // "+N": an HTTP-date N s from the clock's now
    int times;                               // busy answers in a row
    double cap;
    bool wake_during_wait;
    bool wait_retry_after;
    bool pool;
    long want_status;
    std::vector<double> want_waits;
    std::size_t want_requests;
  };
  const std::vector<Case> cases = {
      {"429, seconds", 429, "20", 1, 120, false, true, false, 200, {20}, 2},
      {"503, seconds, through a pool", 503, "20", 1, 120, false, true, true, 200, {20}, 2},
      {"date beyond the cap", 503, "+3600", 1, 5, false, true, false, 200, {5}, 2},
      {"busy twice: the second answer is the caller's", 429, "20", 2, 120, false, true, true, 429, {20}, 2},
      {"no Retry-After: as before", 429, std::nullopt, 1, 120, false, true, false, 429, {}, 1},
      {"garbage: as before", 503, "later", 1, 120, false, true, false, 503, {}, 1},
      {"Sync now or Exit during the wait", 429, "20", 1, 120, true, true, false, 429, {20}, 1},
      {"a request that paces itself", 429, "20", 1, 120, false, false, false, 429, {}, 1},
      {"another status is no busy answer", 500, "20", 1, 120, false, true, false, 500, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clear_faults();
    srv.clear_journal();
    test::FakeClock clk;
    Event wake;
    auto busy = std::make_shared<http::ServiceBusy>();
    http::Config paced = net;
    paced.pacing = http::Pacing{&clk, &wake, c.cap, busy};
    if (c.wake_during_wait) clk.hook = [&](const test::Pause&) { wake.set(); };
    auto fault = fake::Fault::answer("GET /v1", c.status, R"({"message":"slow down"})").repeat(c.times);
    if (c.retry_after) {
      std::string v = *c.retry_after;
      if (v[0] == '+') v = http_date(clk.now() + std::chrono::seconds(std::stoi(v.substr(1))));
      fault.headers.emplace_back("Retry-After", v);
    }
    srv.add_fault(fault);
    http::Request req = http::get(srv.base_url() + "/v1");
    req.wait_retry_after = c.wait_retry_after;
    http::Response r;
    if (c.pool) {
      http::Pool pool(http::Options::agent(paced));
      r = pool.perform(req);
    } else {
      r = http::request(paced, req);
    }
    EXPECT_EQ(r.status, c.want_status);
    std::vector<double> waits;
    for (const auto& p : clk.pauses()) waits.push_back(p.seconds);
    EXPECT_EQ(waits, c.want_waits);
    EXPECT_EQ(srv.journal("GET /v1").size(), c.want_requests);
    // The service's wish outlives the call: the driver's next pause honours it.
    if (c.retry_after && c.status != 500 && c.retry_after != std::optional<std::string>("later"))
      EXPECT_GT(busy->remaining(clk.now() - std::chrono::seconds(1)), 0.0);
    else
      EXPECT_EQ(busy->remaining(clk.now()), 0.0);
  }
}

TEST_F(HttpTest, BusyDownloadIsWaitedOutAndTheTargetWrittenOnce) {
  test::FakeClock clk;
  Event wake;
  http::Config paced = net;
  paced.pacing = http::Pacing{&clk, &wake, 120, std::make_shared<http::ServiceBusy>()};
  auto fault = fake::Fault::answer("GET /v1", 503, R"({"message":"busy"})");
  fault.headers.emplace_back("Retry-After", "3");
  srv.add_fault(fault);
  http::Client client(http::Options::agent(paced));
  const auto target = work.path() / "v1.json";
  const auto d = client.download(http::get(srv.base_url() + "/v1"), target);
  EXPECT_EQ(d.status, 200);
  EXPECT_TRUE(std::filesystem::exists(target));
  ASSERT_EQ(clk.pauses().size(), 1u);
  EXPECT_EQ(clk.pauses()[0].seconds, 3);
}

TEST(FailureKind, SaysWhatKeptTheCallFromAnAnswer) {
  struct Case {
    int code;
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused", "connection refused"},
      {CURLE_COULDNT_CONNECT, "Failed to connect to 10.0.0.1 port 443: Network is unreachable", "no connection"},
      {CURLE_OPERATION_TIMEDOUT, "Connection timed out after 15001 milliseconds", "timed out"},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: app.example", "host name not resolved"},
      {CURLE_GOT_NOTHING, "Empty reply from server", "connection closed"},
      {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", "connection closed"},
      {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem", "TLS failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::failure_kind(http::TransportError(c.code, c.text)), c.want) << c.text;
}

}  // namespace zarvo

// --- Bounds of what an answer can make the agent hold, and the stop of a transfer --------

namespace zarvo {

TEST_F(HttpTest, AnswerLongerThanTheLimitFailsTheCallAndNamesIt) {
  for (int i = 0; i < 20; ++i) srv.add_project({1, "", "Projekt " + std::to_string(i), {}});
  const std::string listing = srv.base_url() + "/v1/projects";
  const std::size_t whole = http::request(net, http::get(listing, hed)).body.size();
  ASSERT_GT(whole, 1000u);
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::optional<fake::Fault> fault;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", whole, std::nullopt, false},
      {"one byte over", whole - 1, std::nullopt, true},
      {"endless listing", 1048576, fake::Fault::endless("GET /v1/projects"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clear_faults();
    if (c.fault) srv.add_fault(*c.fault);
    http::Config limited = net;
    limited.limits.max_answer = c.limit;
    try {
      auto r = http::request(limited, http::get(listing, hed));
      EXPECT_FALSE(c.refused) << "taken whole: " << r.body.size() << " bytes";
      EXPECT_EQ(r.body.size(), whole);
    } catch (const http::BodyError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      const std::string text = e.what();
      EXPECT_NE(text.find("GET " + listing), std::string::npos) << text;
      EXPECT_NE(text.find("longer than " + std::to_string(c.limit) + " bytes"), std::string::npos) << text;
    }
  }
}

TEST_F(HttpTest, StopEndsARunningStorageTransferWithinSeconds) {
  std::atomic<bool> stop{false};
  net.stop_transfers = &stop;
  const std::string root = srv.add_project({1, "", "Baustelle", {}});
  const std::string doc = srv.add_document(root, "slow.bin", std::string(4000, 's'));
  auto storage_url = [&] {
    auto a = http::request(net, http::post(srv.base_url() + "/v1/document/" + doc + "/async-download", hed));
    return a.json()["downloadUrl"].get<std::string>();
  };
  struct Case {
    const char* name;
    fake::Fault fault;
    std::function<void(http::Pool&, const std::string&)> transfer;
  };
  const std::vector<Case> cases = {
      {"trickled download", fake::Fault::trickle("GET storage", 20),
       [&](http::Pool& p, const std::string& url) {
         http::Expect e;
         e.size = 4000;
         p.download(http::get(url), work.path() / "slow.bin", e);
       }},
      {"upload waiting for its answer", fake::Fault::delayed("PUT storage", 120),
       [&](http::Pool& p, const std::string& url) { p.perform(http::put_bytes(url, std::string(2000, 'u'))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop = false;
    srv.clear_faults();
    const std::string url = storage_url();
    srv.add_fault(c.fault);
    http::Pool storage(http::Options::storage(net));
    std::thread asker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    try {
      c.transfer(storage, url);
      ADD_FAILURE() << "the transfer ran to its end";
    } catch (const http::TransportError& e) {
      EXPECT_NE(std::string(e.what()).find("transfer stopped: the agent is ending"), std::string::npos) << e.what();
    }
    asker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Once stopped, a storage transfer does not begin; a call to the service still goes.
    EXPECT_THROW(c.transfer(storage, url), http::TransportError);
    EXPECT_EQ(http::request(net, http::get(srv.base_url() + "/v1/projects", hed)).status, 200);
  }
  EXPECT_FALSE(std::filesystem::exists(work.path() / "slow.bin"));
}

}  // namespace zarvo
