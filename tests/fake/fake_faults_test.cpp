// Fault injection of the fake cloud service, and its behaviour under many keep-alive clients.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "curl_client.h"
#include "fake_infrakit.h"

namespace zarvo::fake {
namespace {

using test::Curl;
using test::Reply;
using json = nlohmann::json;

// The smallest site the tests need: key k1 authorises the calls, and the document's 5000 bytes
// leave room for a download cut after 1000.
const char* kSite = R"({
  "users": [{"uuid": "u1", "username": "op1", "password": "pw", "apiKey": "k1"}],
  "projects": [{"uuid": "p1", "name": "Site",
                "documents": [{"folderPath": "/00 ZARVO-PILOT-DATA/op1_SN", "name": "a.bin", "size": 5000}]}]
})";

// One row of the table: the fault is armed before a single call, and check judges the reply to
// that call. The default time-out applies where a row gives none.
struct FaultCase {
  const char* name;
  bool tls;
  Fault fault;
  std::function<void(const Reply&)> check;
  // Seconds. Where the case needs a time-out, below the fault's delay, yet long enough for a
  // loaded machine to get the request to the server (else the next call meets the fault).
  double client_timeout = 20;
};
// The case by its name in test listings (not as a dump of its bytes).
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, HitTheNextCallOnlyThenServeNormally) {
  const FaultCase& c = GetParam();
  Options o;
  o.tls = c.tls;
  Server srv(o);
  srv.seed_json(kSite);
  // The same client makes both calls, so the second also shows that it recovers from a connection
  // the fault has broken.
  Curl http(srv.ca_pem_path());
  // The time-out holds for the normal second call too, not just for the faulted one.
  http.timeout = c.client_timeout;
  const std::string url = srv.base_url() + "/v1/projects";
  const std::vector<std::string> auth = {"Authorization: Bearer k1"};
  srv.add_fault(c.fault);

  Reply hit = http.get(url, auth);
  c.check(hit);
  Reply next = http.get(url, auth);
  EXPECT_EQ(next.code, CURLE_OK) << next.error;
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.json()[0]["uuid"], "p1");
}

// The whole answer for kSite, used as the reference for cut bodies. The site gives no id, so 1000
// is the number the server assigns. The first ten bytes are [{"id":100, which is what the faults
// cutting at 10 let through.
const std::string kNormalProjects = R"([{"id":1000,"uuid":"p1","name":"Site"}])";

// Several kinds run both plain and over TLS, because curl can report the same broken ending
// differently on the two.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Faults,
    ::testing::Values(
        FaultCase{"status", true, Fault::answer("GET /v1/projects", 503, R"({"message":"down"})"),
                  [](const Reply& r) {
                    EXPECT_EQ(r.status, 503);
                    EXPECT_EQ(r.body, R"({"message":"down"})");
                  }},
        FaultCase{"not_json", true, Fault::not_json("GET /v1/projects"),
                  [](const Reply& r) {
                    // The status looks like success, so a client notices this fault only when it
                    // parses the body.
                    EXPECT_EQ(r.status, 200);
                    EXPECT_FALSE(json::accept(r.body)) << r.body;
                  }},
        FaultCase{"delay_beyond_client_timeout", true, Fault::delayed("GET /v1/projects", 6),
                  [](const Reply& r) { EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT) << r.error; }, 3},
        FaultCase{"close_plain", false, Fault::close("GET /v1/projects"),
                  [](const Reply& r) {
                    // curl uses this code when the server closes without sending a single byte,
                    // hence also the status 0.
                    EXPECT_EQ(r.code, CURLE_GOT_NOTHING) << r.error;
                    EXPECT_EQ(r.status, 0);
                  }},
        FaultCase{"close_tls", true, Fault::close("GET /v1/projects"),
                  [](const Reply& r) {
                    // Over TLS the exact curl code is left open; what counts is that the call
                    // fails and no status arrives.
                    EXPECT_NE(r.code, CURLE_OK);
                    EXPECT_EQ(r.status, 0);
                  }},
        FaultCase{"truncate_plain", false, Fault::truncate("GET /v1/projects", 10),
                  [](const Reply& r) {
                    // curl reports a partial file when fewer bytes arrive than the headers
                    // announced. The bytes received before the cut are still handed over.
                    EXPECT_EQ(r.code, CURLE_PARTIAL_FILE) << r.error;
                    EXPECT_EQ(r.body, kNormalProjects.substr(0, 10));
                  }},
        FaultCase{"truncate_tls", true, Fault::truncate("GET /v1/projects", 10),
                  [](const Reply& r) {
                    EXPECT_NE(r.code, CURLE_OK);
                    EXPECT_EQ(r.body, kNormalProjects.substr(0, 10));
                  }},
        // Short bodies that look complete to HTTP: only the expected size can tell.
        FaultCase{"short_length", true, Fault::short_body("GET /v1/projects", Fault::Kind::ShortLength, 10),
                  [](const Reply& r) {
                    // The announced length agrees with the ten bytes sent, so curl sees a complete
                    // transfer, unlike in the truncate cases.
                    EXPECT_EQ(r.code, CURLE_OK) << r.error;
                    EXPECT_EQ(r.body, kNormalProjects.substr(0, 10));
                    EXPECT_NE(r.headers.find("Content-Length: 10\r\n"), std::string::npos) << r.headers;
                  }},
        FaultCase{"short_unframed_tls", true, Fault::short_body("GET /v1/projects", Fault::Kind::ShortUnframed, 10),
                  [](const Reply& r) {
                    // With neither a length nor chunks, the closing of the connection marks the
                    // end of the body. A short body then cannot be told from a whole one, and curl
                    // reports success.
                    EXPECT_EQ(r.code, CURLE_OK) << r.error;
                    EXPECT_EQ(r.body, kNormalProjects.substr(0, 10));
                    EXPECT_EQ(r.headers.find("Content-Length"), std::string::npos) << r.headers;
                    EXPECT_EQ(r.headers.find("chunked"), std::string::npos) << r.headers;
                  }},
        FaultCase{"short_unframed_plain", false,
                  Fault::short_body("GET /v1/projects", Fault::Kind::ShortUnframed, 10),
                  [](const Reply& r) {
                    EXPECT_EQ(r.code, CURLE_OK) << r.error;
                    EXPECT_EQ(r.body, kNormalProjects.substr(0, 10));
                    EXPECT_EQ(r.headers.find("Content-Length"), std::string::npos) << r.headers;
                  }},
        FaultCase{"short_chunked", true, Fault::short_body("GET /v1/projects", Fault::Kind::ShortChunked, 10),
                  [](const Reply& r) {
                    // The chunked stream is ended properly after ten bytes, so its framing gives
                    // no hint that the content is short.
                    EXPECT_EQ(r.code, CURLE_OK) << r.error;
                    EXPECT_EQ(r.body, kNormalProjects.substr(0, 10));
                    EXPECT_NE(r.headers.find("Transfer-Encoding: chunked"), std::string::npos) << r.headers;
                  }},
        FaultCase{"trickle", true, Fault::trickle("GET /v1/projects", 2),
                  [](const Reply& r) {
                    // At 2 bytes a second, 3 seconds let through about 6 bytes, far from the whole
                    // body. The bounds of 2 and 12 leave room for uneven timing.
                    EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT) << r.error;
                    EXPECT_GE(r.body.size(), 2u);
                    EXPECT_LE(r.body.size(), 12u);
                    // Compared with a prefix of the length that happened to arrive, since the
                    // exact cut depends on timing.
                    EXPECT_EQ(r.body, kNormalProjects.substr(0, r.body.size()));
                  },
                  3},
        FaultCase{"redirect", true, Fault::redirect("GET /v1/projects", "http://{root}/elsewhere"),
                  [](const Reply& r) {
                    // The client does not follow the redirect, so the test sees the 302 itself.
                    EXPECT_EQ(r.status, 302);
                    EXPECT_NE(r.headers.find("Location: http://https://127.0.0.1:"), std::string::npos) << r.headers;
                  }},
        FaultCase{"deep_json", true, Fault::deep_json("GET /v1/projects", 100000),
                  [](const Reply& r) {
                    EXPECT_EQ(r.status, 200);
                    // Each of the 100000 levels adds one opening and one closing bracket, making
                    // 200000 bytes. The wrapper {"documents": takes 13 more and its closing brace
                    // one, which gives the 14.
                    EXPECT_EQ(r.body.size(), 200000u + 14u);
                    // Sixteen characters are the 13 of the wrapper followed by the first three
                    // brackets.
                    EXPECT_EQ(r.body.substr(0, 16), "{\"documents\":[[[");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaultCounting, NthCallRepeatAndIdentifierFilter) {
  Server srv(Options::plain_http());
  srv.seed_json(kSite);
  Curl http;
  const std::vector<std::string> auth = {"Authorization: Bearer k1"};
  // Returns the status alone, so the sequences below read as plain numbers.
  auto status = [&](const std::string& path) { return http.get(srv.base_url() + path, auth).status; };

  // nth(3) lets two calls pass and repeat(2) then spoils two: calls 3 and 4 get 500, while 5 and 6
  // are served normally again.
  srv.add_fault(Fault::answer("GET /v1/projects", 500, "{}").nth(3).repeat(2));
  std::vector<long> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(status("/v1/projects"));
  EXPECT_EQ(seen, (std::vector<long>{200, 200, 500, 500, 200, 200}));

  // Aimed at one identifier: other uuids of the same endpoint pass.
  srv.add_fault(Fault::answer("GET /v1/user/{uuid}", 502, "{}").only("u1").repeat(-1));
  // The 404 is the server's normal answer for a user it does not have; a fault that ignored the
  // identifier would have given 502.
  EXPECT_EQ(status("/v1/user/other"), 404);
  EXPECT_EQ(status("/v1/user/u1"), 502);
  EXPECT_EQ(status("/v1/user/u1"), 502);
  // repeat(-1) does not run out by itself, so the fault has to be removed before u1 can be served
  // again.
  srv.clear_faults();
  EXPECT_EQ(status("/v1/user/u1"), 200);

  // Faulted calls are journalled with the status that was injected. The four calls above read 404,
  // 502, 502, 200, so index 1 is the first hit.
  auto journal = srv.journal("GET /v1/user/{uuid}");
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[1].status, 502);
}

TEST(FaultOnStorage, CutDownloadKeepsTheAddressUsed) {
  Server srv(Options::plain_http());
  srv.seed_json(kSite);
  Curl http;
  auto doc = srv.all_documents().at(0);
  // The ticket names a separate storage address. The download that follows sends no authorization
  // header, as the address alone is enough.
  json t = http.post(srv.base_url() + "/v1/document/" + doc.uuid + "/async-download", {"Authorization: Bearer k1"}).json();
  srv.add_fault(Fault::truncate("GET storage", 1000));
  Reply cut = http.get(t["downloadUrl"]);
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body, doc.bytes.substr(0, 1000));
  // An address serves one download, and the cut attempt has spent it even though 4000 bytes never
  // arrived. To try again, a client must ask for a new ticket.
  EXPECT_EQ(http.get(t["downloadUrl"]).status, 403);
}

TEST(FaultOnAddresses, AddressAndRedirectFaultsLeaveTheTicketUsable) {
  Server srv(Options::plain_http());
  srv.seed_json(kSite);
  Curl http;
  auto doc = srv.all_documents().at(0);
  const std::string address = srv.base_url() + "/v1/document/" + doc.uuid + "/async-download";
  const std::vector<std::string> auth = {"Authorization: Bearer k1"};

  srv.add_fault(Fault::address("POST /v1/document/{uuid}/async-download", "http://10.0.0.1/admin"));
  // The answer keeps its normal shape and just the address is swapped, so a client gets a
  // well-formed ticket pointing elsewhere.
  EXPECT_EQ(http.post(address, auth).json()["downloadUrl"], "http://10.0.0.1/admin");

  // A ticket's address rewritten; its document is made as usual, waiting for its bytes.
  srv.add_fault(Fault::address("POST /v1/document/async-upload", "{root}/elsewhere"));
  // Uploads name their folder by uuid, so the folder of the seeded document is borrowed.
  const std::string folder = srv.all_documents().at(0).folder_uuid;
  json ticket = http.post(srv.base_url() + "/v1/document/async-upload", auth,
                          R"({"folderUuid":")" + folder + R"(","size":3,"filename":"n.txt"})")
                    .json();
  EXPECT_EQ(ticket["uploadUrl"], srv.root_url() + "/elsewhere");
  EXPECT_EQ(ticket["document"]["state"], "PENDING_UPLOAD");

  // The address fault was spent on its one call, so this ticket carries a real storage address
  // again.
  json t = http.post(address, auth).json();
  srv.add_fault(Fault::redirect("GET storage", "{root}/moved"));
  Reply moved = http.get(t["downloadUrl"]);
  EXPECT_EQ(moved.status, 302);
  EXPECT_NE(moved.headers.find("Location: " + srv.root_url() + "/moved"), std::string::npos) << moved.headers;
  Reply served = http.get(t["downloadUrl"]);  // the redirect did not use the address up
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, doc.bytes);
}

// The control API takes the same kinds as C++ (scripts and the demo aim faults with it).
TEST(FaultsByControlApi, NewKindsParseAndHit) {
  Server srv(Options::plain_http());
  srv.seed_json(kSite);
  Curl http;
  const std::string url = srv.base_url() + "/v1/projects";
  const std::vector<std::string> auth = {"Authorization: Bearer k1"};
  // Each row pairs the JSON sent to the control API with the check for the next reply. cutAfter 5
  // leaves [{"id, and a depth of 300 gives 300 bracket pairs, so 600 bytes plus the 14 of the
  // wrapper.
  const struct {
    const char* fault;
    std::function<void(const Reply&)> check;
  } cases[] = {
      {R"({"endpoint":"GET /v1/projects","kind":"short_length","cutAfter":5})",
       [](const Reply& r) { EXPECT_EQ(r.body, kNormalProjects.substr(0, 5)); }},
      {R"({"endpoint":"GET /v1/projects","kind":"short_unframed","cutAfter":5})",
       [](const Reply& r) { EXPECT_EQ(r.body, kNormalProjects.substr(0, 5)); }},
      {R"({"endpoint":"GET /v1/projects","kind":"short_chunked","cutAfter":5})",
       [](const Reply& r) { EXPECT_EQ(r.body, kNormalProjects.substr(0, 5)); }},
      {R"({"endpoint":"GET /v1/projects","kind":"redirect","location":"{root}/x"})",
       [&](const Reply& r) {
         EXPECT_EQ(r.status, 302);
         EXPECT_NE(r.headers.find("Location: " + srv.root_url() + "/x"), std::string::npos);
       }},
      {R"({"endpoint":"GET /v1/projects","kind":"deep_json","depth":300})",
       [](const Reply& r) { EXPECT_EQ(r.body.size(), 600u + 14u); }},
      {R"({"endpoint":"GET /v1/projects","kind":"trickle","rate":50})",
       [](const Reply& r) { EXPECT_EQ(r.body, kNormalProjects); }},  // 40 bytes at 50/s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Stops at a refused definition; otherwise the check would run against a normal answer and
    // fail with a misleading message.
    ASSERT_EQ(http.post(srv.root_url() + "/_control/faults", {}, c.fault).status, 200);
    c.check(http.get(url, auth));
    EXPECT_EQ(http.get(url, auth).body, kNormalProjects);  // one call only
  }
}

TEST(FakeListing, UnfinishedDocumentsAreListedWithTheirStateOnlyWhenAsked) {
  for (bool list_unfinished : {false, true}) {
    SCOPED_TRACE(list_unfinished);
    Options o = Options::plain_http();
    o.list_unfinished = list_unfinished;
    Server srv(o);
    srv.seed_json(kSite);
    Curl http;
    const std::vector<std::string> auth = {"Authorization: Bearer k1"};
    const std::string folder = srv.all_documents().at(0).folder_uuid;
    // Asks for an upload ticket and never sends the bytes, which leaves a document waiting for its
    // upload.
    http.post(srv.base_url() + "/v1/document/async-upload", auth,
              R"({"folderUuid":")" + folder + R"(","size":3,"filename":"n.txt"})");
    json docs = http.get(srv.base_url() + "/v1/folder/" + folder + "/documents", auth).json()["documents"];
    // The seeded document is listed in both modes; the waiting one adds the second entry only with
    // the option on.
    ASSERT_EQ(docs.size(), list_unfinished ? 2u : 1u);
    if (list_unfinished) {
      EXPECT_EQ(docs[0]["state"], "AVAILABLE");
      EXPECT_EQ(docs[1]["name"], "n.txt");
      // The ticket announced 3 bytes, but the listing shows what has arrived, which is nothing.
      EXPECT_EQ(docs[1]["filesize"], 0);
      EXPECT_EQ(docs[1]["state"], "PENDING_UPLOAD");
    } else {
      // With the option off the state key is absent altogether, so a client cannot rely on it
      // being there.
      EXPECT_FALSE(docs[0].contains("state"));
    }
  }
}

TEST(FakeLoad, HundredKeepAliveClientsAtOnce) {
  Server srv;
  srv.seed_json(kSite);
  constexpr int kClients = 100, kRequests = 20;
  // Shared by the client threads, hence atomic; the failure text is a string and needs the mutex
  // instead.
  std::atomic<int> ok{0}, failed{0}, extra_connects{0};
  std::atomic<int> ready{0};
  std::mutex first_failure_lock;
  std::string first_failure;  // what the first failed request reported
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      // Each thread owns its client, so connection reuse can be judged for each client separately.
      Curl http(srv.ca_pem_path());
      // Together with the spin below this forms a barrier: no thread sends a request until all 100
      // have built their client.
      ++ready;
      while (ready < kClients) std::this_thread::yield();  // all connect at about the same time
      long connects = 0;
      for (int i = 0; i < kRequests; ++i) {
        Reply r = http.get(srv.base_url() + "/v1/projects", {"Authorization: Bearer k1"});
        // Adds up the new connections opened by the requests. With keep-alive the first request
        // contributes 1 and the other 19 contribute 0, so a sum above 1 means that a connection
        // was lost.
        connects += http.connects();
        if (r.code == CURLE_OK && r.status == 200 && r.json()[0]["uuid"] == "p1") {
          ++ok;
          continue;
        }
        ++failed;
        std::lock_guard<std::mutex> l(first_failure_lock);
        // Keeps one text only, since one lost connection can set off a long run of similar
        // failures.
        if (first_failure.empty())
          first_failure = "request " + std::to_string(i + 1) + ": curl " + std::to_string(r.code) + " (" +
                          r.error + "), status " + std::to_string(r.status);
      }
      if (connects > 1) ++extra_connects;
    });
  for (auto& t : clients) t.join();
  // The threads have been joined, so the text can be read without the lock.
  EXPECT_EQ(failed, 0) << first_failure;
  EXPECT_EQ(ok, kClients * kRequests);
  EXPECT_EQ(extra_connects, 0) << "every client kept its one connection";
  // 100 clients with 20 requests make 2000 entries; a different count would mean that requests
  // were lost or sent twice.
  EXPECT_EQ(srv.journal().size(), static_cast<std::size_t>(kClients * kRequests));
}

}  // namespace
}  // namespace zarvo::fake
