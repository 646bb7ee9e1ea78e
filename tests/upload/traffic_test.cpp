// The HTTP layer's traffic counts against what the fake service received: one request per
// request sent (a redirect followed is one more), each body counted once, headers included.
#include <fstream>

#include "client/http.h"
#include "upload_fixture.h"

namespace zarvo {
namespace {

class Traffic : public test::UploadFixture {};

TEST_F(Traffic, CountsEveryRequestAndEachBodyOnce) {
  start();
  const std::filesystem::path file = work.path() / "body.bin";
  std::ofstream(file, std::ios::binary) << std::string(100'000, 'f');
  constexpr std::uint64_t kHeaders = 512;  // bound of one exchange's request or answer head

  const struct {
    const char* what;
    http::Request request;
    std::uint64_t body_up;
    std::uint64_t requests;
  } cases[] = {
      {"a small JSON POST", http::post_json(srv->base_url() + "/v1/none", {{"k", std::string(1000, 'j')}}), 1008, 1},
      {"a large raw POST", http::post_json(srv->base_url() + "/v1/none", {{"k", std::string(70'000, 'j')}}), 70'008,
       1},
      {"a streamed PUT", http::put_file(srv->base_url() + "/v1/none", file), 100'000, 1},
      {"a GET that is redirected once", http::get(srv->base_url() + "/v1"), 0, 2},
  };
  srv->add_fault(fake::Fault::redirect("GET /v1", "{root}/kuura/v1/none"));
  http::Client client(http::Options::agent(net));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    srv->clear_journal();
    net.traffic->take();
    const auto answer = client.perform(c.request);
    const auto t = net.traffic->take();

    const auto journal = srv->journal();
    EXPECT_EQ(t.requests, c.requests);
    EXPECT_EQ(t.requests, journal.size());
    std::uint64_t received = 0;
    for (const auto& e : journal) received += e.body_size;
    EXPECT_EQ(received, c.body_up);
    EXPECT_GE(t.bytes_up, c.body_up + 40 * c.requests);  // request lines and headers count too
    EXPECT_LE(t.bytes_up, c.body_up + kHeaders * c.requests);
    EXPECT_GE(t.bytes_down, answer.body.size() + 17);  // at least a status line
    EXPECT_LE(t.bytes_down, answer.body.size() + kHeaders * c.requests);
  }
}

// A call that never reached a service (nothing listens) sent nothing and counts nothing.
TEST_F(Traffic, ConnectionThatFailedCountsNothing) {
  start();
  net.traffic->take();
  http::Client client(http::Options::agent(net));
  EXPECT_THROW(client.perform(http::get("https://127.0.0.1:1/kuura/v1")), http::TransportError);
  const auto t = net.traffic->take();
  EXPECT_EQ(t.requests, 0u);
  EXPECT_EQ(t.bytes_up, 0u);
  EXPECT_EQ(t.bytes_down, 0u);
}

}  // namespace
}  // namespace zarvo
