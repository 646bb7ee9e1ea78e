// The image upload against the fake service over TLS: one try, the ticket's status unread,
// the PUT's status returned.
#include "client/upload.h"
#include "upload_fixture.h"

#include <fstream>
#include <thread>

namespace zarvo {
namespace {

using Kind = fake::Fault::Kind;

// Runs async_PUT_IMG_toInfrakit against a fake TLS server and checks its return value, the
// server's journal and stored documents, the log lines and the pauses taken on a fake clock. Each
// test calls start() first, because it fills the settings, folderUuid and apiKey that to() and the
// upload call read. A local file is then written, the upload runs, and the checks follow. The
// result is the PUT's HTTP status, or -1 when the upload ends without one or the file changed
// meanwhile.
class ImageUpload : public test::UploadFixture {};

TEST_F(ImageUpload, SendsTheBytesWithoutTheServiceHeader) {
  start();
  // Four raw bytes plus the six of " image" make 10, the number expected again in the ticket's
  // size and the PUT's Content-Length.
  const auto f = local_file("photo 1.JPG", std::string("\xff\xd8\xff\xe0 image", 10));
  test::set_mtime(f.path, 1700000000);

  ASSERT_EQ(async_PUT_IMG_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), 200);

  const auto docs = srv->documents(folderUuid);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, "photo 1.JPG");
  EXPECT_EQ(docs[0].bytes, std::string("\xff\xd8\xff\xe0 image", 10));

  const auto tickets = srv->journal("POST /v1/image/async-upload");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].query, "folderUuid=" + folderUuid +
                                  "&size=10&filename=photo%201.JPG&contentType=application%2Foctet-stream");
  EXPECT_EQ(tickets[0].body_size, 0u);
  EXPECT_EQ(tickets[0].header("Authorization"), "Bearer key-op1");

  const auto puts = srv->journal("PUT storage");
  ASSERT_EQ(puts.size(), 1u);
  // Compares the whole set, so an Authorization header sent along to storage would fail here.
  EXPECT_EQ(header_names(puts[0]), (std::set<std::string>{"host", "content-type", "content-length"}));
  EXPECT_EQ(puts[0].header("Content-Length"), "10");

  EXPECT_EQ(calls("POST /v1/document/async-upload") + calls("GET /v1/document/{uuid}"), 0u);
  EXPECT_EQ(clk.sleeps(), std::vector<double>{1});  // the stability check's one wait
  EXPECT_TRUE(log.contains("INFO - Uploading image to Infrakit: " + f.path.string()));
  EXPECT_TRUE(log.contains("INFO - Image upload successful: " + f.path.string() + " (status: 200)"));
}

TEST_F(ImageUpload, FailuresGiveTheStatusOrMinusOne) {
  start();
  // local_file gives the same path for the same name, so the expected lines can be built before
  // the loop rewrites the file.
  const std::string path = local_file("photo.png", "png").path.string();
  const struct {
    const char* name;
    fake::Fault fault;
    int result;
    std::size_t puts;
    std::string line;  // the start of the one line this failure logs
  } cases[] = {
      {"ticket without uploadUrl", test::fault("POST /v1/image/async-upload", Kind::Status, 200, R"({"message":"x"})"),
       -1, 0, "ERROR - Exception during image upload " + path + ": image upload ticket without \"uploadUrl\""},
      {"ticket not JSON", test::fault("POST /v1/image/async-upload", Kind::NotJson, 502), -1, 0,
       "ERROR - Exception during image upload " + path + ": "},
      {"no answer to the ticket", test::fault("POST /v1/image/async-upload", Kind::Close), -1, 0,
       "ERROR - Exception during image upload " + path + ": "},
      {"PUT refused", test::fault("PUT storage", Kind::Status, 403), 403, 1,
       "ERROR - Image upload failed: " + path + " (status: 403)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv->clear_faults();
    srv->clear_journal();
    srv->add_fault(c.fault);
    const auto f = local_file("photo.png", "png");
    // The log is not cleared between cases, and the second and third prefixes also match the first
    // case's line. In the third case two lines match beforehand and three afterwards, so only the
    // difference shows the one new line.
    const auto before = lines_with(c.line).size();

    EXPECT_EQ(async_PUT_IMG_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), c.result);

    EXPECT_EQ(calls("POST /v1/image/async-upload"), 1u);
    EXPECT_EQ(calls("PUT storage"), c.puts);
    EXPECT_EQ(lines_with(c.line).size() - before, 1u) << c.line;
  }
  EXPECT_TRUE(srv->documents(folderUuid).empty());
}

// An image still being written waits like a document; one that never settles is not sent.
TEST_F(ImageUpload, ImageStillBeingWrittenWaitsForItsLastByte) {
  start();
  const auto f = local_file("shot.jpg", "part 1");
  test::set_mtime(f.path, 1700000000);
  clk.hook = [&, n = 0](const test::Pause&) mutable {
    if (n++ == 0) std::ofstream(f.path, std::ios::app) << " part 2";
  };
  ASSERT_EQ(async_PUT_IMG_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), 200);
  ASSERT_EQ(srv->documents(folderUuid).size(), 1u);
  EXPECT_EQ(srv->documents(folderUuid)[0].bytes, "part 1 part 2");
  EXPECT_EQ(clk.sleeps(), (std::vector<double>{1, 2}));

  const auto g = local_file("video-still.png", "x");
  clk.hook = [&](const test::Pause&) { std::ofstream(g.path, std::ios::app) << "x"; };
  srv->clear_journal();
  EXPECT_EQ(async_PUT_IMG_toInfrakit(to(), g.path, folderUuid, apiKey, g.val), -1);
  EXPECT_TRUE(srv->journal().empty());
  EXPECT_EQ(count("ERROR - The file is being edited by another process - uploading has stopped! It is tried again at the next pass."), 1u);
  EXPECT_EQ(srv->documents(folderUuid).size(), 1u);
}

// The image's one try sends the version its ticket announced; a file that changed by the
// end of the PUT is reported as a failure, not as the PUT's success.
TEST_F(ImageUpload, ImageChangedDuringThePutIsAFailure) {
  start();
  const auto f = local_file("shot.jpg", "first version");
  test::set_mtime(f.path, 1700000000);
  srv->add_fault(fake::Fault::delayed("PUT storage", 2));
  std::thread changer = change_while_held("PUT storage", [&] {
    EXPECT_FALSE(replace_file(f.path, "first version and more", 1700000100));
  });

  const int result = async_PUT_IMG_toInfrakit(to(), f.path, folderUuid, apiKey, f.val);
  changer.join();

  EXPECT_EQ(result, -1);
  EXPECT_TRUE(log.contains("ERROR - File " + f.path.string() + " has changed while loading!"));
  EXPECT_FALSE(log.contains("INFO - Image upload successful: " + f.path.string() + " (status: 200)"));
  const auto puts = srv->journal("PUT storage");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("Content-Length"), "13");  // the size the ticket announced
}

TEST_F(ImageUpload, MissingFileFailsBeforeAnyCall) {
  start();
  const auto f = local_file("photo.png", "png");
  std::filesystem::remove(f.path);

  EXPECT_EQ(async_PUT_IMG_toInfrakit(to(), f.path, folderUuid, apiKey, f.val), -1);

  EXPECT_TRUE(srv->journal().empty());
  // Only the prefix is compared, leaving the error text after the colon open.
  EXPECT_EQ(lines_with("ERROR - Exception during image upload " + f.path.string() + ": ").size(), 1u);
}

}  // namespace
}  // namespace zarvo
