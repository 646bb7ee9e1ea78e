// The document upload against the fake service over TLS, with the clock faked: the main path,
// the retries of the five attempts, and the ways an upload gives up.
#include <nlohmann/json.hpp>

#include <thread>

#include "client/download.h"
#include "client/getProject.h"
#include "client/http.h"
#include "client/upload.h"
#include "upload_fixture.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::set_mtime;
using Kind = fake::Fault::Kind;

class DocumentUpload : public test::UploadFixture {};

TEST_F(DocumentUpload, UploadsTheBytesAndWaitsForProcessing) {
  fake::Options o;
  o.processing_polls = 2;  // "PARSING" at the first two polls
  start(o);
  const auto f = local_file("plan.xml", "<LandXML/>\n");
  set_mtime(f.path, 1700000123, 999'000'000);

  ASSERT_EQ(async_PUT_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), 200);

  const auto docs = srv->documents(folderUuid);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, "plan.xml");
  EXPECT_EQ(docs[0].bytes, "<LandXML/>\n");
  EXPECT_EQ(docs[0].state, "PARSING_SUCCESS");

  // The ticket request: the fields in order, the time cut to whole seconds (never rounded up).
  const auto tickets = srv->journal("POST /v1/document/async-upload");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].body,
            R"({"folderUuid":")" + folderUuid +
                R"(","size":11,"originalTimestamp":"0","description":"1700000123","filename":"plan.xml",)"
                R"("contentType":"application/octet-stream"})");
  EXPECT_EQ(tickets[0].header("Content-Type"), "application/json");
  EXPECT_EQ(docs[0].description, "1700000123");

  // The service calls carry the service header; the PUT to the storage address exactly the
  // two headers of the storage (and the Host line every request has).
  for (const auto& e : srv->journal()) {
    if (e.endpoint != "PUT storage") {
      EXPECT_EQ(e.header("Authorization"), "Bearer key-op1") << e.endpoint;
    }
  }
  const auto puts = srv->journal("PUT storage");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(header_names(puts[0]), (std::set<std::string>{"host", "content-type", "content-length"}));
  EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(puts[0].header("Content-Length"), "11");
  EXPECT_EQ(calls("GET /v1/document/{uuid}"), 4u);  // the state check and three polls

  EXPECT_EQ(clk.sleeps(), (std::vector<double>{1, 2, 2, 2}));  // stability check, polls
  const auto ours = log.messages();
  const std::vector<std::string> expected = {
      "File " + f.path.string() + " stabil.",
      "Get upload url successful",
      "Uploading file to Infrakit...",
      "Waiting for processing... current state: PARSING",
      "Waiting for processing... current state: PARSING",
      "Upload done successfully: plan.xml",
  };
  std::vector<std::string> seen;
  for (const auto& m : ours)
    if (std::find(expected.begin(), expected.end(), m) != expected.end()) seen.push_back(m);
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(lines_with("ERROR").empty());
}

TEST_F(DocumentUpload, FileChangingDuringAllChecksStopsWithoutCallingTheService) {
  start();
  const auto f = local_file("plan.xml", "x");
  std::int64_t t = 1700000000;
  set_mtime(f.path, t);
  clk.hook = [&](const test::Pause&) { set_mtime(f.path, ++t); };

  EXPECT_EQ(async_PUT_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), -1);

  EXPECT_EQ(clk.sleeps(), (std::vector<double>{1, 2, 4, 8, 10}));
  EXPECT_TRUE(srv->journal().empty());
  EXPECT_EQ(lines_with("WARNING - File " + f.path.string() + " has changed in meantime").size(), 5u);
  EXPECT_EQ(lines_with("ERROR"), (std::vector<std::string>{
                                     "ERROR - File " + f.path.string() + " is not stabil after 5 attempts.",
                                     "ERROR - The file is being edited by another process - uploading has stopped! It is tried again at the next pass.",
                                 }));
}

TEST_F(DocumentUpload, WrongStateOnEveryAttemptAsksFiveTicketsAndSendsNothing) {
  start();
  srv->add_fault(test::fault("GET /v1/document/{uuid}", Kind::Status, 200,
                             R"({"document":{"state":"PARSING","name":"plan.xml"}})", -1));
  const auto f = local_file("plan.xml", "x");

  EXPECT_EQ(async_PUT_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), -1);

  EXPECT_EQ(calls("POST /v1/document/async-upload"), 5u);
  EXPECT_EQ(calls("PUT storage"), 0u);
  EXPECT_EQ(count("ERROR - Getting upload url error!"), 5u);
  EXPECT_EQ(count("ERROR - Upload failed after 5 attempts"), 1u);
  EXPECT_EQ(lines_with("INFO - Get upload url successful").size(), 0u);
  // The ticket's document record follows every "Getting upload url error!" line.
  const auto lines = log.lines();
  auto it = std::find(lines.begin(), lines.end(), "ERROR - Getting upload url error!");
  ASSERT_NE(it, lines.end());
  ASSERT_NE(std::next(it), lines.end());
  const auto doc = nlohmann::json::parse(std::next(it)->substr(std::string("ERROR - ").size()));
  EXPECT_EQ(doc.at("name"), "plan.xml");
  EXPECT_EQ(doc.at("state"), "PENDING_UPLOAD");
  // No pause between attempts but the stability check opening each.
  EXPECT_EQ(clk.sleeps(), (std::vector<double>{1, 1, 1, 1, 1}));
}

TEST_F(DocumentUpload, RejectedPutIsRetriedWithANewTicket) {
  start();
  srv->add_fault(test::fault("PUT storage", Kind::Status, 403));
  const auto f = local_file("plan.xml", "abc");

  EXPECT_EQ(async_PUT_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), 200);

  EXPECT_EQ(calls("POST /v1/document/async-upload"), 2u);
  EXPECT_EQ(calls("PUT storage"), 2u);
  EXPECT_EQ(count("ERROR - response status_code: 403"), 1u);
  EXPECT_EQ(count("ERROR - The response from the AWS server was not successful. Attempt: 1"), 1u);
  // The first ticket's document stays with the service; the second one got the bytes.
  bool uploaded = false;
  for (const auto& d : srv->documents(folderUuid)) uploaded |= d.bytes == "abc" && d.state == "PARSING_SUCCESS";
  EXPECT_TRUE(uploaded);
}

// A file that changes between its ticket and the end of its PUT may have gone up as a mix of
// two versions: that attempt fails, and the next one waits for the file to settle, asks a
// ticket for the new version and sends it whole.
TEST_F(DocumentUpload, FileChangedDuringThePutFailsThatAttemptAndTheNewVersionGoesUp) {
  const std::string v1 = "0123456789abcdef";
  const struct {
    const char* what;
    const char* held_up;  // the call a delay holds up while the file changes
    std::string now;      // the file's bytes after the change
  } cases[] = {
      // Same bytes, a new time: only the time tells.
      {"touched while the PUT is answered", "PUT storage", v1},
      {"grown while the PUT is answered", "PUT storage", v1 + "+appended"},
      // The PUT then reads fewer bytes than its ticket announced and fails itself.
      {"shrunk before its bytes go", "GET /v1/document/{uuid}", "0123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Options o;
    o.processing_polls = 0;
    start(o);
    const auto f = local_file("plan.xml", v1);
    set_mtime(f.path, 1700000000);
    srv->add_fault(fake::Fault::delayed(c.held_up, 2));
    // The new version replaces the file in one step while the call is held up, so neither the
    // PUT's reading nor the stability check of the next attempt (instant on the fake clock)
    // ever meets half a change.
    std::thread changer = change_while_held(c.held_up, [&] {
      EXPECT_FALSE(replace_file(f.path, c.now, 1700000100)) << "replacing the file while it is uploaded";
    });

    const std::string changed_line = "ERROR - File " + f.path.string() + " has changed while loading!";
    const std::size_t changed_before = count(changed_line);
    const int result = async_PUT_toInfrakit(to(), f.path, folderUuid, apiKey, f.val);
    changer.join();

    EXPECT_EQ(result, 200);
    EXPECT_EQ(count(changed_line) - changed_before, 1u);
    const auto tickets = srv->journal("POST /v1/document/async-upload");
    ASSERT_EQ(tickets.size(), 2u);
    const auto second = nlohmann::json::parse(tickets[1].body);
    EXPECT_EQ(second["description"], "1700000100");
    EXPECT_EQ(second["size"], c.now.size());
    EXPECT_EQ(calls("PUT storage"), c.now.size() < v1.size() ? 1u : 2u);  // a shrunk file's PUT never ended
    const auto docs = srv->documents(folderUuid);
    bool sent = false;
    for (const auto& d : docs) sent |= d.bytes == c.now && d.state != "PENDING_UPLOAD";
    EXPECT_TRUE(sent) << "the new version went up whole";
    EXPECT_TRUE(lines_with("ERROR - Upload failed").empty());
    srv.reset();
  }
}

// The PUT streams the file from disk: a body much larger than any buffer arrives whole, in
// order, with its announced length, and every request of the upload is counted in the
// traffic of its clients' configuration (the body among the bytes up).
TEST_F(DocumentUpload, LargeFileIsStreamedWholeAndCounted) {
  fake::Options o;
  o.processing_polls = 0;
  start(o);
  std::string bytes(24 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto f = local_file("cloud.las", bytes);
  net.traffic->take();

  ASSERT_EQ(async_PUT_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), 200);

  const auto traffic = net.traffic->take();
  const auto docs = srv->documents(folderUuid);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].bytes.size(), bytes.size());
  EXPECT_TRUE(docs[0].bytes == bytes) << "the stored body differs from the file";
  const auto puts = srv->journal("PUT storage");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(traffic.requests, srv->journal().size());
  EXPECT_GT(traffic.bytes_up, bytes.size());
  EXPECT_LT(traffic.bytes_up, bytes.size() + 64 * 1024);
  EXPECT_GT(traffic.bytes_down, 0u);
}

// A service that lists a ticket's document before its bytes arrive: a failed PUT is tried
// again with a new ticket, and the documents that never got their bytes are listed as not
// complete, so they are never taken for the cloud copy of the file or downloaded over it.
TEST_F(DocumentUpload, TicketDocumentsListedBeforeTheirBytesAreNeverTheCloudCopy) {
  fake::Options o;
  o.list_unfinished = true;
  start(o);
  const struct {
    const char* name;
    fake::Fault fault;
    int result;
    std::size_t unfinished;  // at least this many listed ticket documents without their bytes
  } cases[] = {
      {"PUT 503 once", test::fault("PUT storage", Kind::Status, 503), 200, 1},
      {"PUT reset", test::fault("PUT storage", Kind::Close, 500, "", 2), 200, 1},
      {"PUT refused on every attempt", test::fault("PUT storage", Kind::Status, 503, "", -1), -1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv->clear_faults();
    srv->add_fault(c.fault);
    const std::string name = std::string("plan ") + c.name + ".xml";
    const auto f = local_file(name, "<LandXML/>");

    EXPECT_EQ(async_PUT_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), c.result);

    std::size_t complete = 0, unfinished = 0;
    for (const auto& entry : download_infrakit_documents(net, settings.baseUrl, service_header(apiKey),
                                                         {nlohmann::ordered_json{{"uuid", folderUuid}}}, "Site A")) {
      if (entry.record["name"] != name) continue;
      if (is_complete_document(entry.record)) {
        ++complete;
        EXPECT_EQ(entry.record["filesize"], 10);
      } else {
        ++unfinished;
        EXPECT_EQ(entry.record["filesize"], 0);
      }
    }
    EXPECT_EQ(complete, c.result == 200 ? 1u : 0u);
    EXPECT_GE(unfinished, c.unfinished);  // a reset may cost a second attempt
    EXPECT_LE(unfinished, 5u);
  }
}

// Upload addresses are held to https like every other; a refused one fails the attempt and
// the file never leaves for the other host.
TEST_F(DocumentUpload, PlainHttpOrDeeplyNestedTicketFailsEveryAttemptWithoutACrash) {
  start();
  test::PageServer page;
  const struct {
    const char* name;
    fake::Fault fault;
    std::string reason;
  } cases[] = {
      {"plain http upload address", fake::Fault::address("POST /v1/document/async-upload", page.url()).repeat(-1),
       "address refused: only https:// addresses are accepted"},
      {"ticket nested 100000 deep", fake::Fault::deep_json("POST /v1/document/async-upload", 100000).repeat(-1),
       "upload ticket is nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv->clear_faults();
    srv->add_fault(c.fault);
    const auto f = local_file("plan.xml", "abc");
    const auto before = lines_with("ERROR - Exception during upload (attempt ").size();
    EXPECT_EQ(async_PUT_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), -1);
    const auto attempts = lines_with("ERROR - Exception during upload (attempt ");
    ASSERT_EQ(attempts.size() - before, 5u);
    EXPECT_NE(attempts.back().find(c.reason), std::string::npos) << attempts.back();
  }
  EXPECT_EQ(page.hits(), 0);
  EXPECT_EQ(calls("PUT storage"), 0u);
}

TEST_F(DocumentUpload, ProcessingThatNeverFinishesGivesUpAfterFiveAttempts) {
  fake::Options o;
  o.processing_polls = 1000;
  start(o);
  const auto f = local_file("plan.xml", "x");

  EXPECT_EQ(async_PUT_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), -1);

  EXPECT_EQ(calls("POST /v1/document/async-upload"), 5u);
  EXPECT_EQ(calls("PUT storage"), 5u);
  EXPECT_EQ(calls("GET /v1/document/{uuid}"), 5u * 11u);
  EXPECT_EQ(count("ERROR - Timeout waiting for PARSING_SUCCESS or AVAILABLE"), 5u);
  EXPECT_EQ(count("WARNING - Waiting for processing... current state: PARSING"), 50u);
  EXPECT_EQ(count("ERROR - Upload failed after 5 attempts"), 1u);
  std::vector<double> one_attempt(11, 2.0);
  one_attempt[0] = 1;
  std::vector<double> expected;
  for (int a = 0; a < 5; ++a) expected.insert(expected.end(), one_attempt.begin(), one_attempt.end());
  EXPECT_EQ(clk.sleeps(), expected);
}

// Failures inside an attempt: each is logged with its attempt number and the next attempt
// follows; the upload never throws.
TEST_F(DocumentUpload, FailedTicketRequestCountsAsAFailedAttempt) {
  start();
  const struct {
    const char* name;
    fake::Fault fault;
    const char* own_line;  // what the ticket request itself logs (a prefix)
  } cases[] = {
      {"status 500", test::fault("POST /v1/document/async-upload", Kind::Status, 500, "", -1),
       "ERROR - Failed to get upload URL: 500"},
      {"no answer", test::fault("POST /v1/document/async-upload", Kind::Close, 0, "", -1),
       "ERROR - Exception in async_getUploadURL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv->clear_faults();
    srv->clear_journal();
    srv->add_fault(c.fault);
    const auto f = local_file("plan.xml", "x");
    const auto before = lines_with("ERROR - Exception during upload (attempt ").size();

    EXPECT_EQ(async_PUT_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), -1);

    EXPECT_EQ(calls("POST /v1/document/async-upload"), 5u);
    EXPECT_EQ(calls("GET /v1/document/{uuid}"), 0u);
    EXPECT_EQ(calls("PUT storage"), 0u);
    EXPECT_EQ(lines_with(c.own_line).size(), 5u);
    const auto attempts = lines_with("ERROR - Exception during upload (attempt ");
    ASSERT_EQ(attempts.size() - before, 5u);
    EXPECT_NE(attempts.back().find("(attempt 5): upload ticket without \"uploadUrl\""), std::string::npos)
        << attempts.back();
  }
  EXPECT_EQ(count("ERROR - Upload failed after 5 attempts"), 2u);
}

// A file that vanished, or that a folder took the place of, cannot be read: every attempt
// fails before any service call.
TEST_F(DocumentUpload, UnreadableFileFailsEveryAttemptWithoutServiceCalls) {
  start();
  const auto vanished = local_file("plan.xml", "x");
  fs::remove(vanished.path);
  const auto folder = local_file("Trench", "x");
  fs::remove(folder.path);
  fs::create_directory(folder.path);

  for (const auto* f : {&vanished, &folder}) {
    SCOPED_TRACE(f->path.string());
    const auto before = lines_with("ERROR - Exception during upload (attempt ").size();
    EXPECT_EQ(async_PUT_toInfrakit(to(), f->path, folderUuid, apiKey, f->val), -1);
    EXPECT_EQ(lines_with("ERROR - Exception during upload (attempt ").size() - before, 5u);
  }
  EXPECT_TRUE(srv->journal().empty());
  EXPECT_EQ(lines_with("ERROR - Exception during upload (attempt 5): not a regular file: ").size(), 1u);
  EXPECT_EQ(count("ERROR - Upload failed after 5 attempts"), 2u);
}

TEST_F(DocumentUpload, InfoAnswerWithoutStateFailsTheAttempt) {
  start();
  srv->add_fault(test::fault("GET /v1/document/{uuid}", Kind::Status, 200, R"({"document":{"name":"plan.xml"}})"));
  const auto f = local_file("plan.xml", "x");

  EXPECT_EQ(async_PUT_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), 200);

  EXPECT_EQ(count("ERROR - Exception during upload (attempt 1): document info without \"state\""), 1u);
  EXPECT_EQ(calls("POST /v1/document/async-upload"), 2u);
}

// The upload phase runs uploads side by side on its workers: each keeps to its own file,
// ticket and connection pool.
TEST_F(DocumentUpload, ConcurrentUploadsKeepTheirOwnBytes) {
  fake::Options o;
  o.processing_polls = 1;
  start(o);
  constexpr int kFiles = 8;
  std::vector<LocalFile> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back(local_file("part" + std::to_string(i) + ".xml", std::string(1000 + i * 4099, char('a' + i))));
  std::vector<int> results(kFiles, 0);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kFiles; ++i)
      workers.emplace_back([&, i] { results[i] = async_PUT_toInfrakit(to(), files[i].path, folderUuid, apiKey, files[i].val); });
  }
  EXPECT_EQ(results, std::vector<int>(kFiles, 200));
  const auto docs = srv->documents(folderUuid);
  ASSERT_EQ(docs.size(), static_cast<std::size_t>(kFiles));
  for (const auto& d : docs) {
    const int i = d.name[4] - '0';
    EXPECT_EQ(d.bytes, std::string(1000 + i * 4099, char('a' + i))) << d.name;
  }
  EXPECT_EQ(calls("PUT storage"), static_cast<std::size_t>(kFiles));
}

}  // namespace
}  // namespace zarvo
