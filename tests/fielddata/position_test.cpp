// The GNSS feed's text form, the position window, the feed read over loopback, and the
// position step against the fake service.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "feed_server.h"
#include "field_fixture.h"
#include "fielddata/position.h"

namespace zarvo {
namespace {

using Numbers = std::optional<std::vector<std::string>>;
using test::FeedServer;

// Under Wine a connection that the feed ends with a reset reaches the reader as an orderly
// close (Windows itself reports the reset).
#ifdef _WIN32
constexpr bool kResetSeenAsClose = true;
#else
constexpr bool kResetSeenAsClose = false;
#endif

const std::string kSample = R"({"GNNS_Antenne_Links":X 512.125 Y 734.5 Z 210.5})";

TEST(FeedText, BytesAreWrittenWithEscapes) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain ASCII ~ {}\"", "plain ASCII ~ {}\""},
      {"a\\b", "a\\\\b"},
      {"it's", "it\\'s"},
      {"\t\n\r", "\\t\\n\\r"},
      {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"\xc3\xa4\xff", "\\xc3\\xa4\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_text(c.bytes), c.text) << c.text;
}

TEST(PositionWindow, NumbersWithAPointInTheFortyCharactersAfterTheMarker) {
  const std::string m = R"("GNNS_Antenne_Links":X)";
  struct Case {
    const char* what;
    std::string text;
    Numbers numbers;
  };
  const std::vector<Case> cases = {
      {"the sample feed", kSample, std::vector<std::string>{"512.125", "734.5", "210.5"}},
      {"no marker", "{\"GNNS_Antenne_Rechts\":X 1.5 Y 2.5}", std::nullopt},
      {"marker case matters", "{\"gnns_antenne_links\":X 1.5 Y 2.5}", std::nullopt},
      {"a number without a point is not taken", m + " 512 Y 734.5", std::vector<std::string>{"734.5"}},
      // West and south of the origin: the sign belongs to the number.
      {"a minus sign is part of the number", m + " -512.125 Y -734.5 Z 210.5",
       std::vector<std::string>{"-512.125", "-734.5", "210.5"}},
      {"a minus sign right after a label", m + "-12.5 Y-7.25", std::vector<std::string>{"-12.5", "-7.25"}},
      {"a hyphen between digits is no sign", m + " 2024-12.5 Y 3.5", std::vector<std::string>{"12.5", "3.5"}},
      // A decimal comma: the number is read, not skipped so that Y becomes the easting.
      {"decimal commas", m + " 512,125 Y 734,5 Z 210,5", std::vector<std::string>{"512.125", "734.5", "210.5"}},
      {"a decimal comma beside points", m + " 512,125 Y 734.5 Z 210.5",
       std::vector<std::string>{"512.125", "734.5", "210.5"}},
      {"a comma between numbers separates them", m + " 512.125,734.5", std::vector<std::string>{"512.125", "734.5"}},
      {"a point without digits after it", m + " 12. 3.4 .5", std::vector<std::string>{"3.4"}},
      {"1.2.3 gives one number", m + " 1.2.3", std::vector<std::string>{"1.2"}},
      {"only the first marker counts", m + " 1.5 Y 2.5" + std::string(40, ' ') + m + " 9.5 Y 9.5",
       std::vector<std::string>{"1.5", "2.5"}},
      // 40 characters: 30 blanks, "1.5", 4 blanks, then "2.25" of which "2.2" is inside.
      {"the window ends after 40 characters", m + std::string(30, ' ') + "1.5    2.25",
       std::vector<std::string>{"1.5", "2.2"}},
      {"nothing after the marker", m, std::vector<std::string>{}},
      // "\\n" is two characters of the window: 36 blanks + \n = 38, then "1.5" is cut to "1."
      {"a line break counts as its two-character escape", m + std::string(36, ' ') + "\\n1.5",
       std::vector<std::string>{}},
      {"the same with a blank in place of the break", m + std::string(36, ' ') + " 1.5",
       std::vector<std::string>{"1.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(position_numbers(c.text), c.numbers);
  }
  // A text cut by the time limit before the window is whole: a number at its very end may
  // be cut too and is left out.
  EXPECT_EQ(position_numbers(m + " 512.125 Y 73", true), (std::vector<std::string>{"512.125"}));
  EXPECT_EQ(position_numbers(m + " 512.125 Y 73.5 ", true), (std::vector<std::string>{"512.125", "73.5"}));
}

TEST(PositionWindow, NumberListAsTheLogShowsIt) {
  EXPECT_EQ(format_number_list({"512.125", "734.5"}), "['512.125', '734.5']");
  EXPECT_EQ(format_number_list({}), "[]");
}

TEST(FeedRead, ReadsOnceWithoutSending) {
  FeedServer feed(kSample);
  EXPECT_EQ(getPositionNavi("127.0.0.1", feed.port()), (std::vector<std::string>{"512.125", "734.5", "210.5"}));
  EXPECT_EQ(feed.connections(), 1);
  EXPECT_EQ(feed.received(), 0u);
}

TEST(FeedRead, FailuresGiveNothingAndSayWhy) {
  struct Case {
    const char* what;
    std::string bytes;
    FeedServer::Mode mode;
    FeedFailure failure;
  };
  const std::vector<Case> cases = {
      {"closed without sending", "", FeedServer::Mode::SendAndClose, FeedFailure::Closed},
      {"accepts and never sends", "", FeedServer::Mode::Silent, FeedFailure::Silent},
      {"breaks the connection off", "", FeedServer::Mode::Reset, FeedFailure::Reset},
      {"another service's answer", "HTTP/1.1 400 Bad Request\r\n\r\n", FeedServer::Mode::SendAndClose,
       FeedFailure::NotUnderstood},
      {"text without the marker, then silence", "$GPGGA,123519,4807.038,N", FeedServer::Mode::Silent,
       FeedFailure::NotUnderstood},
      // The read stops at kFeedReadMax bytes: a marker behind them is never seen.
      {"the marker after the read limit", std::string(kFeedReadMax, ' ') + kSample, FeedServer::Mode::SendAndClose,
       FeedFailure::NotUnderstood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeedServer feed(c.bytes, c.mode);
    const FeedReading r = read_position_feed("127.0.0.1", feed.port(), 0.3);
    EXPECT_EQ(r.numbers, std::nullopt);
    if (c.failure == FeedFailure::Reset && kResetSeenAsClose)
      EXPECT_TRUE(r.failure == FeedFailure::Reset || r.failure == FeedFailure::Closed);
    else
      EXPECT_EQ(r.failure, c.failure);
  }
  EXPECT_EQ(getPositionNavi("127.0.0.1", test::closed_port(), 0.3), std::nullopt);
  EXPECT_EQ(read_position_feed("127.0.0.1", test::closed_port(), 0.3).failure, FeedFailure::Refused);
  EXPECT_EQ(read_position_feed("127.0.0.1", 0, 0.3).failure, FeedFailure::Other);
}

// The words of the failures that a loopback feed cannot stage (a connection that is never
// answered), and how a long text that was not understood is shown.
TEST(FeedRead, FailureTextsKeepTheAddressAndWhatCame) {
  FeedReading no_connection;
  no_connection.failure = FeedFailure::NoConnection;
  EXPECT_EQ(feed_failure_text(no_connection, "::1", 10040, 5),
            "no connection to the feed at [::1]:10040 within 5 s, check the IP and Port in "
            "zarvo-pilot-data/ZARVO-Navi/UserConfig.xml");
  FeedReading garbage;
  garbage.failure = FeedFailure::NotUnderstood;
  garbage.bytes = 70;
  garbage.text = std::string(58, 'x') + "\\'" + std::string(10, 'y');
  EXPECT_EQ(feed_failure_text(garbage, "127.0.0.1", 10040, 5),
            "the text of the feed at 127.0.0.1:10040 was not understood: no GNNS_Antenne_Links\":X in the 70 bytes "
            "received ('" + std::string(58, 'x') + "\\'...')");
}

// A feed that writes its line in two pieces, and one whose marker comes after a first
// block: the read goes on until the window is whole.
TEST(FeedRead, ReadsUntilTheWindowIsWhole) {
  {
    FeedServer feed({R"({"GNNS_Antenne_Links":X 512.125 Y 73)", R"(4.5 Z 210.5 ... and more of the line})"}, 100);
    EXPECT_EQ(getPositionNavi("127.0.0.1", feed.port(), 5), (std::vector<std::string>{"512.125", "734.5", "210.5"}));
  }
  {
    FeedServer feed({std::string(1500, 'x'), kSample}, 50);
    EXPECT_EQ(getPositionNavi("127.0.0.1", feed.port(), 5), (std::vector<std::string>{"512.125", "734.5", "210.5"}));
  }
  {
    // Cut, and the feed stays open: at the time limit what came counts, the cut number not.
    FeedServer feed({R"({"GNNS_Antenne_Links":X 512.125 Y 73)"}, 0, FeedServer::Mode::Silent);
    EXPECT_EQ(getPositionNavi("127.0.0.1", feed.port(), 0.3), (std::vector<std::string>{"512.125"}));
  }
}

// The escapes apply to what the feed sends: a line break and a quote inside the window.
TEST(FeedRead, EscapesCountInTheWindow) {
  FeedServer feed("{\"GNNS_Antenne_Links\":X\r\n'1.5' Y 2.5}");
  EXPECT_EQ(getPositionNavi("127.0.0.1", feed.port()), (std::vector<std::string>{"1.5", "2.5"}));
}

class PositionStep : public test::FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    std::string project = add_project("Site A");
    excavator_uuid = srv.add_equipment(project, {{"name", "Bagger1"}, {"type", "EXCAVATOR"}});
    agent.pass().machineUUID = excavator_uuid;
    settings().gnss_timeout = 10;  // every feed here answers at once or refuses: no case waits it out
  }
  // The position step of the running pass, as the iteration takes it.
  void getMachinePosition(const std::string& software) {
    Pass& pass = agent.pass();
    zarvo::getMachinePosition(pass.settings, pass.net, pass.hed(), pass.machineUUID, software);
  }
  std::string excavator_uuid;
  const std::string kNoFeed =
      "ERROR - Unable to obtain ZARVO-NAVI GNSS position: TCP connection refused by target machine, check the IP "
      "and Port in zarvo-pilot-data/ZARVO-Navi/UserConfig.xml";
};

TEST_F(PositionStep, PostsNorthingAndEastingOfTheSampleFeed) {
  FeedServer feed(kSample);
  settings().port = feed.port();
  getMachinePosition("NAVI");

  auto positions = srv.positions();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].equipment_uuid, agent.pass().machineUUID);
  EXPECT_EQ(positions[0].northing, "734.5");
  EXPECT_EQ(positions[0].easting, "512.125");
  auto posts = srv.journal("POST /v1/equipment/{uuid}/position");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "northing=734.5&easting=512.125");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + api_key);
  EXPECT_TRUE(log.contains(
      "INFO - GNSS position has been successfully uploaded to the Infrakit: ['512.125', '734.5', '210.5']"));
}

TEST_F(PositionStep, GeoDoesNothing) {
  FeedServer feed(kSample);
  settings().port = feed.port();
  const std::size_t before = log.lines().size();
  getMachinePosition("GEO");
  EXPECT_EQ(feed.connections(), 0);
  EXPECT_TRUE(srv.journal().empty());
  EXPECT_EQ(log.lines().size(), before);
}

TEST_F(PositionStep, LoggedProblemsLetTheIterationGoOn) {
  struct Case {
    const char* what;
    std::function<void(fake::Server&)> arrange;
    bool feed;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"nothing listens", [](fake::Server&) {}, false, ""},
      {"no equipment for the excavator", [this](fake::Server&) { agent.pass().machineUUID.clear(); }, true,
       "ERROR - shared.machineUUID not defined. The GNSS position cannot be post to Infrakit."},
      {"the service refuses the post",
       [](fake::Server& s) { s.add_fault(fake::Fault::answer("POST /v1/equipment/{uuid}/position", 500, "{}")); }, true,
       "ERROR - The excavator's position from GNSS is known, but uploading to the infrakit was not "
       "successful.<Response [500]>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    agent.pass().machineUUID = excavator_uuid;
    std::optional<FeedServer> feed;
    if (c.feed) {
      feed.emplace(kSample);
      settings().port = feed->port();
    } else {
      settings().port = test::closed_port();
    }
    c.arrange(srv);
    EXPECT_NO_THROW(getMachinePosition("NAVI"));
    EXPECT_TRUE(log.contains(c.line.empty() ? kNoFeed : c.line));
    EXPECT_TRUE(srv.positions().empty());
  }
}

// Every failed read keeps the fixed start of the line and says what happened; only a refused
// connection is called refused.
TEST_F(PositionStep, FailedReadsSayWhatHappened) {
  struct Case {
    const char* what;
    std::string bytes;
    FeedServer::Mode mode;
    std::string rest;  // after the fixed start; "@" stands for the feed's address and port
  };
  const std::vector<Case> cases = {
      {"accepts and never sends", "", FeedServer::Mode::Silent,
       "the feed at @ accepted the connection but sent nothing within 0.3 s"},
      {"closed without sending", "", FeedServer::Mode::SendAndClose,
       "the feed at @ closed the connection without sending anything"},
      {"breaks the connection off", "", FeedServer::Mode::Reset, "the feed at @ broke the connection off (read from @: "},
      {"garbage", "HTTP/1.1 400 Bad Request\r\n", FeedServer::Mode::SendAndClose,
       "the text of the feed at @ was not understood: no GNNS_Antenne_Links\":X in the 26 bytes received "
       "('HTTP/1.1 400 Bad Request\\r\\n')"},
  };
  settings().gnss_timeout = 0.3;
  const std::string start = "ERROR - Unable to obtain ZARVO-NAVI GNSS position: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeedServer feed(c.bytes, c.mode);
    settings().port = feed.port();
    const std::size_t before = log.lines().size();
    EXPECT_NO_THROW(getMachinePosition("NAVI"));
    std::string rest = c.rest;
    const std::string at = "127.0.0.1:" + std::to_string(feed.port());
    for (std::size_t i = rest.find('@'); i != std::string::npos; i = rest.find('@', i + at.size()))
      rest.replace(i, 1, at);
    std::vector<std::string> shown;  // the new lines above DEBUG
    const auto lines = log.lines();
    for (std::size_t i = before; i < lines.size(); ++i)
      if (!lines[i].starts_with("DEBUG - ")) shown.push_back(lines[i]);
    ASSERT_EQ(shown.size(), 1u);
    if (c.mode == FeedServer::Mode::Reset && kResetSeenAsClose &&
        shown[0].starts_with(start + "the feed at " + at + " closed the connection"))
      rest = "the feed at " + at + " closed the connection";
    EXPECT_TRUE(shown[0].starts_with(start + rest)) << shown[0];
    EXPECT_EQ(shown[0].find("refused"), std::string::npos) << shown[0];
  }
  {
    SCOPED_TRACE("a port that cannot be");
    settings().port = 0;
    getMachinePosition("NAVI");
    EXPECT_TRUE(log.contains(start + "the feed could not be read (connect to 127.0.0.1:0: invalid port), check the "
                                     "IP and Port in zarvo-pilot-data/ZARVO-Navi/UserConfig.xml"));
  }
  EXPECT_TRUE(srv.positions().empty());
}

TEST_F(PositionStep, AnIncompletePositionIsAFailedRead) {
  FeedServer feed(R"({"GNNS_Antenne_Links":X 512.125 Y 73)");  // then the feed closes
  settings().port = feed.port();
  EXPECT_NO_THROW(getMachinePosition("NAVI"));
  EXPECT_TRUE(srv.positions().empty());
  EXPECT_TRUE(log.contains(
      "ERROR - Unable to obtain ZARVO-NAVI GNSS position: the feed gave 1 of 2 coordinates after the antenna marker"));
}

TEST_F(PositionStep, NegativeCoordinatesArePostedWithTheirSign) {
  FeedServer feed(R"({"GNNS_Antenne_Links":X -512.125 Y -734.5 Z 210.5})");
  settings().port = feed.port();
  getMachinePosition("NAVI");
  auto positions = srv.positions();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].easting, "-512.125");
  EXPECT_EQ(positions[0].northing, "-734.5");
}

TEST_F(PositionStep, FailuresThatEndTheIteration) {
  {
    SCOPED_TRACE("the post gets no answer");
    FeedServer feed(kSample);
    settings().port = feed.port();
    srv.add_fault(fake::Fault::close("POST /v1/equipment/{uuid}/position").repeat(-1));
    EXPECT_THROW(getMachinePosition("NAVI"), http::TransportError);
  }
  EXPECT_TRUE(srv.positions().empty());
  EXPECT_FALSE(log.contains(kNoFeed));
}

}  // namespace
}  // namespace zarvo
