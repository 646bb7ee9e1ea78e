// Document download, blocking and phase forms, against the fake service over TLS.
#include <chrono>
#include <limits>

#include "client/download.h"
#include "platform/fs.h"
#include "fixture.h"

namespace zarvo {
namespace {

using nlohmann::ordered_json;
using test::names_in;
using test::slurp;
using test::spit;

// Each test starts with one project in the fake service and an empty target folder. A test adds a
// document, may alter the record it gets back or set a fault, downloads into `out`, and then
// checks the folder, the captured log and the service's journal of requests.
class DownloadTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // What add_project returns is the folder that add() later puts the documents in, so this has
    // to run before the first add().
    std::string root = srv.add_project({1, "", "Baustelle", {}});
    folder = root;
    out = work.path() / "out";
    // create_directory makes the last level only, so work.path() must already exist here.
    std::filesystem::create_directory(out);
  }
  // The document record as the documents listing gives it.
  ordered_json add(const std::string& name, const std::string& bytes) {
    // The record is returned by value: a test may change its name or state to imitate an odd
    // listing, and the document held by the service stays as it was added.
    return srv.document(srv.add_document(folder, name, bytes))->record();
  }
  http::Pool phase_pool() { return http::Pool(http::Options::service_pool(net, hed, 100, {15, 120, 0})); }

  // Modification time in whole seconds since 1970. The file clock's own epoch differs between
  // standard libraries, so the time goes through the system clock before it is counted; without
  // that step it could not be compared with a Unix time.
  std::int64_t mtime(const std::filesystem::path& p) {
    using namespace std::chrono;
    auto sys = file_clock::to_sys(std::filesystem::last_write_time(p));
    return duration_cast<seconds>(sys.time_since_epoch()).count();
  }

  std::string folder;
  std::filesystem::path out;
};

}  // namespace

TEST(WindowsSafeName, ReplacesExactlyTheNineReservedCharacters) {
  // Every reserved character becomes one underscore, so the length stays the same and neighbours
  // are not merged. Tab, '#', '~', '%' and the bytes of "ü" pass unchanged. ".." passes too: this
  // function only replaces characters, and keeping a name inside the folder is a matter for the
  // download itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plan.dxf", "plan.dxf"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
      {"Lageplan: Süd?.pdf", "Lageplan_ Süd_.pdf"},
      {"..", ".."},
      {"", ""},
      {"tab\there #1 ~%.txt", "tab\there #1 ~%.txt"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(make_windows_safe(in), expected) << in;
}

TEST_F(DownloadTest, PhaseDownloadStoresTheSafeNameAndSendsNoServiceHeaderToStorage) {
  const std::string bytes = "line 1\nline 2\n";
  auto item = add("Plan: Nord?.xml", bytes);
  {
    // The pool ends with this block, so the checks below see what is left once its connections are
    // closed too.
    auto pool = phase_pool();
    download_file_async(pool, settings.baseUrl, item, out, hed, 0, false);
  }
  EXPECT_EQ(names_in(out), std::set<std::string>{"Plan_ Nord_.xml"});
  EXPECT_EQ(slurp(out / "Plan_ Nord_.xml"), bytes);
  // The log names the document as the cloud does, with ':' and '?', while the file has the safe
  // name. The size is that of the body: two lines of 7 bytes with their line ends, 14 in all.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Obtained download URL for Plan: Nord?.xml",
                                                       "Successfully downloaded Plan: Nord?.xml (14 bytes)"}));

  auto address = srv.journal("POST /v1/document/{uuid}/async-download");
  ASSERT_EQ(address.size(), 1u);
  // The key belongs to the request that asks for the address; the request to storage that follows
  // must not carry it.
  EXPECT_EQ(address[0].header("Authorization"), "Bearer " + api_key);
  EXPECT_EQ(address[0].path, "/kuura/v1/document/" + item["uuid"].get<std::string>() + "/async-download");
  auto storage = srv.journal("GET storage");
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_FALSE(storage[0].has_header("Authorization"));
  // Host is the one header allowed, so any header added to storage requests later fails here, not
  // just the key. Both spellings count because header names are case-insensitive.
  for (const auto& [name, value] : storage[0].headers) EXPECT_TRUE(name == "Host" || name == "host") << name;
}

TEST_F(DownloadTest, UpdateSetsTheModificationTimeAndANewDownloadKeepsTheTimeOfWriting) {
  auto item = add("a.txt", "abc");
  const std::int64_t stamp = 1700000000;
  auto pool = phase_pool();
  // The time is applied only because the last argument is true; the call further down passes the
  // same time with false.
  download_file_async(pool, settings.baseUrl, item, out, hed, stamp, true);
  EXPECT_EQ(mtime(out / "a.txt"), stamp);

  // Five seconds of slack, since file times are cut to whole seconds and may come from a coarser
  // clock. The file still has the 2023 time of the first download, so passing also shows that the
  // second one wrote it anew.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  download_file_async(pool, settings.baseUrl, item, out, hed, stamp, false);
  EXPECT_GE(mtime(out / "a.txt"), std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
}

TEST_F(DownloadTest, PhaseDownloadFailuresAreLoggedAndLeaveTheOldFile) {
  struct Case {
    const char* name;
    // The fault set in the service for this round; the document, the pool and the call are the
    // same in all rounds.
    fake::Fault fault;
    std::string first;         // the first ERROR line
    // Compared as a prefix, because the rest of the line may hold a port or a library's own
    // wording.
    std::string second_start;  // how the second begins
  };
  test::PageServer page;  // a page of the PC's own network
  const std::string address = "POST /v1/document/{uuid}/async-download";
  using Kind = fake::Fault::Kind;
  // Each row gives one failure, either in the request for the address or in the fetch from
  // storage, with the two ERROR lines it must leave. The row with the foreign host turns the
  // page's http address into https by cutting off the first four characters and putting "https"
  // before the rest, which keeps host and port.
  const std::vector<Case> cases = {
      // Bodies that end early yet look complete to HTTP: only the record's size tells.
      {"length too low", fake::Fault::short_body("GET storage", Kind::ShortLength, 1000),
       "Network error while downloading d.bin", "body ended after 1000 of 50000 bytes"},
      {"no length, connection closed", fake::Fault::short_body("GET storage", Kind::ShortUnframed, 1000),
       "Network error while downloading d.bin", "body ended after 1000 of 50000 bytes"},
      {"short chunked body", fake::Fault::short_body("GET storage", Kind::ShortChunked, 1000),
       "Network error while downloading d.bin", "body ended after 1000 of 50000 bytes"},
      // Addresses the agent never fetches: plain http, and a redirect to it.
      {"plain http address", fake::Fault::address(address, page.url()), "Network error while downloading d.bin",
       "address refused: only https:// addresses are accepted (http://127.0.0.1:"},
      {"redirect to plain http", fake::Fault::redirect("GET storage", page.url()),
       "Network error while downloading d.bin", "redirect refused: only https:// addresses are accepted"},
      {"foreign host without trusted TLS",
       fake::Fault::address(address, "https" + page.url().substr(4)), "Network error while downloading d.bin", ""},
      {"address answer nested deep", fake::Fault::deep_json(address, 100000),
       "Unexpected error while downloading file: d.bin", ": answer from "},
      {"storage 403", fake::Fault::answer("GET storage", 403, "<Error>AccessDenied</Error>"),
       "Network error while downloading d.bin", "HTTP status 403"},
      {"body cut off", fake::Fault::truncate("GET storage", 1000), "Network error while downloading d.bin", ""},
      // Bodies that go on past the record's size: refused there, never written on.
      {"body longer than the document", fake::Fault::oversize("GET storage", 400000),
       "Network error while downloading d.bin", "body is longer than the document's 50000 bytes"},
      {"endless body", fake::Fault::endless("GET storage"), "Network error while downloading d.bin",
       "body is longer than the document's 50000 bytes"},
      {"address refused", fake::Fault::answer("POST /v1/document/{uuid}/async-download", 404, R"({"message":"x"})"),
       "Network error while downloading d.bin", "HTTP status 404"},
      {"no address", fake::Fault::answer("POST /v1/document/{uuid}/async-download", 200, R"({"url":"x"})"),
       "Unexpected error while downloading file: d.bin", ": "},
      {"address not JSON", fake::Fault::not_json("POST /v1/document/{uuid}/async-download"),
       "Unexpected error while downloading file: d.bin", ": "},
  };
  // The 50000 bytes are the size that the expected messages quote: a body ending after 1000 is
  // short of it, and one of 400000 runs past it.
  auto item = add("d.bin", std::string(50000, 'n'));
  auto pool = phase_pool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again in every round, so that each failure is checked on its own for leaving the
    // earlier file alone.
    spit(out / "d.bin", "old");
    // Faults of the round before must go first, or two could act on the same download.
    srv.clear_faults();
    srv.add_fault(c.fault);
    // The log grows over all rounds; counting from here leaves only the lines of this one.
    const auto before = log.lines().size();
    EXPECT_FALSE(download_file_async(pool, settings.baseUrl, item, out, hed, 0, false));
    auto lines = log.lines();
    std::vector<std::string> errors;
    // "ERROR - " is 8 characters long, so substr(8) leaves the bare message.
    for (auto i = before; i < lines.size(); ++i)
      if (lines[i].rfind("ERROR - ", 0) == 0) errors.push_back(lines[i].substr(8));
    // An ASSERT, since the lines below read errors[0] and errors[1]; with fewer entries they would
    // read past the end.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], c.first);
    EXPECT_EQ(errors[1].rfind(c.second_start, 0), 0u) << errors[1];
    // The line must go on after the expected start, so a bare prefix without any detail does not
    // pass.
    EXPECT_GT(errors[1].size(), c.second_start.size());
    EXPECT_EQ(slurp(out / "d.bin"), "old");
    // Nothing may lie beside the old file either, such as a partly written download.
    EXPECT_EQ(names_in(out), std::set<std::string>{"d.bin"});
  }
  // Refusing has to come before connecting: an error logged after the page was asked would still
  // fail here.
  EXPECT_EQ(page.hits(), 0);
  // The pool is fit for the next document after all of them.
  srv.clear_faults();
  // Same pool, new document: a connection left with unread bytes of a cut or endless body would
  // spoil this download.
  auto other = add("e.bin", "fine");
  EXPECT_TRUE(download_file_async(pool, settings.baseUrl, other, out, hed, 0, false));
  EXPECT_EQ(slurp(out / "e.bin"), "fine");
}

// The blocking form reports by exception where the phase form logs and returns false. Both must
// leave the old file as it was.
TEST_F(DownloadTest, BlockingDownloadRefusesAShortBodyAndAPlainHttpAddress) {
  test::PageServer page;
  auto item = add("Baustelle.loc", std::string(5000, 'l'));
  spit(out / "Baustelle.loc", "old");
  srv.add_fault(fake::Fault::short_body("GET storage", fake::Fault::Kind::ShortUnframed, 100));
  EXPECT_THROW(download_file(net, settings.baseUrl, item, out, hed, 0, false), http::TransportError);
  // The address is asked for before storage is, so this fault decides the outcome whether or not
  // the one above is still set.
  srv.add_fault(fake::Fault::address("POST /v1/document/{uuid}/async-download", page.url()));
  EXPECT_THROW(download_file(net, settings.baseUrl, item, out, hed, 0, false), http::TransportError);
  EXPECT_EQ(slurp(out / "Baustelle.loc"), "old");
  EXPECT_EQ(names_in(out), std::set<std::string>{"Baustelle.loc"});
  EXPECT_EQ(page.hits(), 0);
}

TEST_F(DownloadTest, ALegalNameOfTheLongestLengthDownloads) {
  // 251 letters and the 4 of ".xml". There is no room for even one more byte, so a temporary name
  // made by adding to this one would be refused by the file system.
  const std::string name = std::string(251, 'n') + ".xml";  // 255 bytes, the file system's limit
  auto item = add(name, "long name");
  auto pool = phase_pool();
  EXPECT_TRUE(download_file_async(pool, settings.baseUrl, item, out, hed, 0, false));
  EXPECT_EQ(slurp(out / name), "long name");
  EXPECT_EQ(names_in(out), std::set<std::string>{name});
}

TEST_F(DownloadTest, DocumentThatIsNotCompleteInTheCloudIsNeverDownloaded) {
  auto pool = phase_pool();
  for (const char* state : {"PENDING_UPLOAD", "PARSING", "ERROR"}) {
    SCOPED_TRACE(state);
    // The document is added without bytes and the state is changed in the test's copy of the
    // record only, so the refusal can come from nothing but the record.
    ordered_json item = add(std::string("e-") + state + ".txt", "");
    item["state"] = state;
    spit(out / item["name"].get<std::string>(), "the PC's own bytes");
    EXPECT_FALSE(download_file_async(pool, settings.baseUrl, item, out, hed, 0, false));
    EXPECT_EQ(slurp(out / item["name"].get<std::string>()), "the PC's own bytes");
    EXPECT_TRUE(log.contains("ERROR - Unexpected error while downloading file: " + item["name"].get<std::string>()));
  }
  // Not even the address was asked for: the record is judged before the first request.
  EXPECT_TRUE(srv.journal("POST /v1/document/{uuid}/async-download").empty());
}

TEST_F(DownloadTest, NamesFromTheCloudAreEscapedInTheLog) {
  auto item = add("x.txt", "abc");
  // Printed raw, the newline would end the real log line and start one that looks like an entry of
  // its own. The uuid stays, so the document is still found, and the storage fault makes the
  // download log the name in an error.
  item["name"] = "evil\n2026-12-21 07:00:00,000 - INFO - forged.txt";
  srv.add_fault(fake::Fault::answer("GET storage", 404, "gone"));
  auto pool = phase_pool();
  EXPECT_FALSE(download_file_async(pool, settings.baseUrl, item, out, hed, 0, false));
  for (const auto& line : log.lines()) {
    // The two checks complete each other: a raw newline shows here if the capture keeps the entry
    // whole, and in the next check if it splits it.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.rfind("2026-12-21", 0), 0u) << line;
  }
  // The doubled backslash is C++ spelling; the log holds a backslash followed by the letter n.
  EXPECT_TRUE(log.contains("ERROR - Network error while downloading evil\\n2026-12-21 07:00:00,000 - INFO - forged.txt"));
}

TEST_F(DownloadTest, UpdateTimeBeyondTheFileSystemsRangeIsClampedNotWrapped) {
  auto item = add("far.txt", "abc");
  auto pool = phase_pool();
  // The last second of the year 9999. Counted in nanoseconds it is about 2.5e20, while a signed
  // 64-bit number ends near 9.2e18, so a plain conversion to such a clock would overflow.
  const std::int64_t year_9999 = 253402300799;
  ASSERT_TRUE(download_file_async(pool, settings.baseUrl, item, out, hed, year_9999, true));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t got = modification_seconds(out / "far.txt");
  EXPECT_GT(got, now);  // never wrapped into the past
  EXPECT_LE(got, year_9999);

  // The far ends of the number range: clamped toward the file system's ends, the sign kept.
  const auto file = out / "far.txt";
  // Any conversion to a finer unit overflows from here, so the limit has to be applied before
  // multiplying.
  set_file_times(file, std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(modification_seconds(file), now);
  set_file_times(file, std::numeric_limits<std::int64_t>::min());
  EXPECT_LT(modification_seconds(file), 0);
  // A time within the range comes back to the second: clamping must not touch ordinary values.
  set_file_times(file, 1700000000);
  EXPECT_EQ(modification_seconds(file), 1700000000);
}

TEST(DocumentRecord, CompleteOnlyWithItsBytes) {
  // The rows together give the rule. The size must be a whole number, not negative and not a
  // string. A size above 0 is enough even while PARSING, but not with PENDING_UPLOAD. A size of 0
  // counts only without a state, or with AVAILABLE or PARSING_SUCCESS, because otherwise an empty
  // file could stand in for bytes that never arrived.
  const struct {
    const char* record;
    bool complete;
  } cases[] = {
      {R"({"name":"a","filesize":12})", true},
      {R"({"name":"a","filesize":0})", true},  // an empty file the listing names no state for
      {R"({"name":"a","filesize":12,"state":"AVAILABLE"})", true},
      {R"({"name":"a","filesize":12,"state":"PARSING"})", true},
      {R"({"name":"a","filesize":0,"state":"PARSING_SUCCESS"})", true},
      {R"({"name":"a","filesize":0,"state":"AVAILABLE"})", true},
      {R"({"name":"a","filesize":0,"state":"PENDING_UPLOAD"})", false},
      {R"({"name":"a","filesize":4096,"state":"PENDING_UPLOAD"})", false},
      {R"({"name":"a","filesize":0,"state":"PARSING"})", false},
      {R"({"name":"a","filesize":0,"state":"ERROR"})", false},
      {R"({"name":"a","filesize":0,"state":"PARSING_FAILED"})", false},
      {R"({"name":"a"})", false},
      {R"({"name":"a","filesize":-1})", false},
      {R"({"name":"a","filesize":"12"})", false},
      {R"({"name":"a","filesize":1.5})", false},
      {R"([1,2])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_complete_document(ordered_json::parse(c.record)), c.complete) << c.record;
}

TEST_F(DownloadTest, PhaseDownloadRefusesANameThatLeavesTheFolder) {
  auto pool = phase_pool();
  // Neither name has a reserved character, so make_windows_safe returns both unchanged and the
  // refusal must come from a check of its own.
  for (const char* name : {"..", "."}) {
    SCOPED_TRACE(name);
    ordered_json item = add("x.txt", "x");
    item["name"] = name;
    download_file_async(pool, settings.baseUrl, item, out, hed, 0, false);
    EXPECT_TRUE(log.contains(std::string("ERROR - Unexpected error while downloading file: ") + name));
    EXPECT_TRUE(names_in(out).empty());
  }
}

TEST_F(DownloadTest, BlockingDownloadKeepsTheNameAndPassesFailuresOn) {
  auto item = add("Plan: Nord?.xml", "abc");
#ifdef _WIN32
  const std::string local = "Plan_ Nord_.xml";  // no ':' or '?' in a Windows name
#else
  // Outside Windows the blocking form writes the cloud's name as it is, while the phase form
  // stores the safe name on every platform.
  const std::string local = "Plan: Nord?.xml";
#endif
  download_file(net, settings.baseUrl, item, out, hed, 0, false);
  EXPECT_EQ(slurp(out / local), "abc");
  // Success is silent in this form, unlike the two messages the phase form logs.
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(srv.journal("GET storage").at(0).has_header("Authorization"));

  // The file is there already, so this also covers replacing it and then setting the given time.
  download_file(net, settings.baseUrl, item, out, hed, 1600000000, true);
  EXPECT_EQ(mtime(out / local), 1600000000);

  srv.add_fault(fake::Fault::answer("GET storage", 500, "boom"));
  // The exception type tells the caller what went wrong: StatusError for an HTTP status, BodyError
  // for an answer that lacks the address, TransportError for a refused address or a short body.
  EXPECT_THROW(download_file(net, settings.baseUrl, item, out, hed, 0, false), http::StatusError);
  srv.add_fault(fake::Fault::answer("POST /v1/document/{uuid}/async-download", 200, "{}"));
  EXPECT_THROW(download_file(net, settings.baseUrl, item, out, hed, 0, false), http::BodyError);
  // A copy, so that `item` keeps its valid name.
  ordered_json bad = item;
  bad["name"] = "../escape.txt";
  EXPECT_THROW(download_file(net, settings.baseUrl, bad, out, hed, 0, false), std::invalid_argument);
  EXPECT_EQ(names_in(out), std::set<std::string>{local});
  // Still the bytes of the last good download, after three failed attempts.
  EXPECT_EQ(slurp(out / local), "abc");
}

}  // namespace zarvo
