// As-built logpoints against the fake service: watermarks, the answers of the service, the
// device of each item, lines and their control points, and the state file.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fielddata/sbuild.h"
#include "sync/sync_fixture.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::slurp;
using test::spit;

using Ids = std::pair<std::int64_t, std::int64_t>;

// Returns the first match, and an empty string both for a missing field and for one that is
// present but empty.
std::string field_of(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return "";
}

// X ends up as the easting e and Y as the northing n of the posted logpoint, so the defaults give
// n=200.25 and e=100.5. Everything is text, which lets a test write an ID such as abc or leave Z
// empty.
std::string point(const std::string& id, const std::string& device, const std::string& x = "100.5",
                  const std::string& y = "200.25", const std::string& z = "12.0", const std::string& code = "K1") {
  return "<item><key><int>" + id + "</int></key><value><CL_zarvoPoint><zarvoPoint><X>" + x + "</X><Y>" + y +
         "</Y><Z>" + z + "</Z></zarvoPoint><Attributes><Code>" + code + "</Code><DeviceInfo>" + device +
         "</DeviceInfo><LastChangedAt>1717000000</LastChangedAt></Attributes></CL_zarvoPoint></value></item>";
}

// Coordinates are kept as text because vertices and control points are matched by their writing:
// 12.5 and 12.50 are different here.
struct Xyz {
  std::string x, y, z;
};
struct Control {
  Xyz at;
  std::string device;
};

// The control points carry no reference to a vertex; only equal coordinates tie the two together.
// A test can therefore list them in another order, or leave some out.
std::string line(const std::string& id, const std::vector<Xyz>& vertices, const std::vector<Control>& controls) {
  std::string s = "<item><key><int>" + id + "</int></key><value><CL_zarvoLine><Polyline>";
  for (const auto& v : vertices) s += "<Point3D><X>" + v.x + "</X><Y>" + v.y + "</Y><Z>" + v.z + "</Z></Point3D>";
  s += "</Polyline><ControlPoints><PointEntries>";
  for (const auto& c : controls)
    s += "<item><value><CL_zarvoPoint><zarvoPoint><X>" + c.at.x + "</X><Y>" + c.at.y + "</Y><Z>" + c.at.z +
         "</Z></zarvoPoint><Attributes><DeviceInfo>" + c.device + "</DeviceInfo></Attributes></CL_zarvoPoint>"
         "</value></item>";
  return s + "</PointEntries></ControlPoints></CL_zarvoLine></value></item>";
}

// Both containers are written even when they are empty, so a document without lines still has its
// Lines element.
std::string document(const std::vector<std::string>& points, const std::vector<std::string>& lines = {}) {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ZarvoData><Points><PointEntries>";
  for (const auto& p : points) s += p;
  s += "</PointEntries></Points><Lines><LineEntries>";
  for (const auto& l : lines) s += l;
  return s + "</LineEntries></Lines></ZarvoData>\n";
}

// Runs the upload code against the fake service with one project, one cloud folder and a fixed
// equipment list. The state files lie in the fixture's working folder, so a second run() within a
// test goes on where the first one stopped.
class Logpoints : public test::SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    project = add_project("Site A");
    trench = srv.ensure_folder_path(project, "/00 ZARVO-PILOT-DATA/op1_4711/Trench");
    // ROVER and DOZER entries are sent as type ROVER, EXCAVATOR ones as VEHICLE. The entry without
    // a uuid has a name that matches but nothing to send, so it must count as an equipment error
    // just like an unknown name.
    equipment = ordered_json::array({
        {{"uuid", "eq-r10"}, {"name", "R10"}, {"type", "ROVER"}},
        {{"uuid", "eq-ex2"}, {"name", "Excavator 2"}, {"type", "EXCAVATOR"}},
        {{"uuid", "eq-d6"}, {"name", "D6"}, {"type", "DOZER"}},
        {{"name", "NoUuid"}, {"type", "ROVER"}},
        {{"uuid", "eq-b1"}, {"name", "Bagger1"}, {"type", "EXCAVATOR"}},
    });
    xml = work.path() / "Site A" / "Trench" / "PointsAndLines.xml";
  }

  // Replaces the whole file, so a test can play the machine adding or losing points between two
  // calls. The last argument, Trench, becomes the first part of a line's linecode, as in Trench_2.
  void run(const std::string& content) {
    spit(xml, content);
    sbuildPoints(agent.settings, net(), xml.string(), api_key, project, trench, equipment, "Trench");
  }

  // pointNumber -> fields of every posted logpoint of `linecode` ("" for points).
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> posted(const std::string& linecode = "") {
    // Keyed by pointNumber, so a point held twice would show only once here. Tests that must rule
    // out duplicates count srv.logpoints() or the journal as well.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& lp : srv.logpoints())
      if (lp.field("linecode") == linecode) out[lp.field("pointNumber")] = lp.fields;
    return out;
  }

  std::string state() { return slurp(logpoint_state_file()); }

  // The state files in the fixture's working folder.
  fs::path logpoint_state_file() const { return zarvo::logpoint_state_file(agent.settings.workdir); }
  fs::path logpoint_confirmed_file() const { return zarvo::logpoint_confirmed_file(agent.settings.workdir); }

  // trench holds the uuid of the cloud folder, not its name; both state files keep their entries
  // under it.
  std::string project, trench;
  ordered_json equipment;
  fs::path xml;
};

// Follows one file through three calls: a gap opens at 6, is closed, and then nothing is left to
// do. The watermark may move only over confirmed points, so 5 and 7 done with 6 failed gives the
// watermark 5, with 7 noted beside it.
TEST_F(Logpoints, APointThatFailedOnceIsSentAtTheNextCallAndNothingTwice) {
  // 6 meets a passing 503; 7 goes through after it.
  srv.add_fault(fake::Fault::answer("POST /v1/logpoint", 503, R"({"status":false,"message":"busy"})").nth(2));
  const std::string content = document({point("5", "Bagger1"), point("6", "Bagger1"), point("7", "Bagger1")});
  run(content);

  const auto sent = posted();
  // Point 6 was answered with 503 and so is not among the logpoints the service holds. The at()
  // call further down would throw on a missing point, hence ASSERT.
  ASSERT_EQ(sent.size(), 2u);
  // A vector and not a map, because the order of the fields is part of what is checked. n comes
  // from Y and e from X.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"n", "200.25"},        {"e", "100.5"},         {"z", "12.0"},
      {"pointNumber", "5"},   {"type", "VEHICLE"},    {"code", "K1"},
      {"folderUuid", trench}, {"equipmentUuid", "eq-b1"}, {"timestampSeconds", "1717000000"},
      {"projectUuid", project}, {"allowRepostDeleted", "False"},
  };
  auto five = sent.at("5");
  // pop_back on an empty vector is undefined, so this check has to come first.
  ASSERT_FALSE(five.empty());
  five.pop_back();  // the service's own "uuid"
  EXPECT_EQ(five, want);
  EXPECT_TRUE(sent.count("7"));
  // The journal lists refused requests too, so the headers of the one that met the 503 are checked
  // as well.
  for (const auto& e : srv.journal("POST /v1/logpoint")) {
    EXPECT_EQ(e.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(e.header("Accept"), "*/*");
    EXPECT_EQ(e.header("Authorization"), "Bearer " + api_key);
  }
  EXPECT_TRUE(log.contains("INFO - Uploaded: Point ID 5 (N:200.25, E:100.5, Z:12.0, Code:'K1', Equip:eq-b1)"));
  EXPECT_TRUE(log.contains(
      "ERROR - API error Point ID 6: 503 - busy - Payload: {\"n\":\"200.25\",\"e\":\"100.5\",\"z\":\"12.0\","
      "\"pointNumber\":\"6\",\"type\":\"VEHICLE\",\"code\":\"K1\",\"folderUuid\":\"" + trench +
      "\",\"equipmentUuid\":\"eq-b1\",\"timestampSeconds\":\"1717000000\",\"projectUuid\":\"" + project +
      "\",\"allowRepostDeleted\":\"False\"}"));
  EXPECT_TRUE(log.contains("INFO - Points finished - Processed: 2, Skipped: 0, Equip Error: 0, API Error: 1"));
  // The watermark stops below 6; 7 is remembered as confirmed.
  EXPECT_EQ(state(), trench + ";5;0;" + xml.string() + "\n");
  EXPECT_EQ(read_confirmed(logpoint_confirmed_file(), trench).points, std::set<std::int64_t>{7});

  // The next call sends 6 alone, and the watermark passes 7.
  srv.clear_journal();
  run(content);
  const auto again = srv.journal("POST /v1/logpoint");
  ASSERT_EQ(again.size(), 1u);
  // The & at the end keeps the search from matching a longer number such as 60.
  EXPECT_NE(again[0].body.find("pointNumber=6&"), std::string::npos);
  // Two skips for two reasons: 5 lies at the watermark, 7 lies above it but is confirmed.
  EXPECT_TRUE(log.contains("INFO - Points finished - Processed: 1, Skipped: 2, Equip Error: 0, API Error: 0"));
  EXPECT_EQ(state(), trench + ";7;0;" + xml.string() + "\n");
  // 7 is dropped from the confirmed IDs once the watermark reaches it, so this file holds only
  // what the watermark cannot express.
  EXPECT_TRUE(read_confirmed(logpoint_confirmed_file(), trench).empty());

  // The service holds each point once; a third call sends nothing.
  std::multiset<std::string> held;
  // A multiset keeps repeats, so a point held twice would make the comparison fail.
  for (const auto& lp : srv.logpoints()) held.insert(lp.field("pointNumber"));
  EXPECT_EQ(held, (std::multiset<std::string>{"5", "6", "7"}));
  srv.clear_journal();
  run(content);
  EXPECT_TRUE(srv.journal("POST /v1/logpoint").empty());
  EXPECT_TRUE(log.contains("INFO - IDs did not change, logpointID.txt file is not updated."));
  EXPECT_EQ(state(), trench + ";7;0;" + xml.string() + "\n");
}

TEST_F(Logpoints, AnArchivedCopySendsWhatTheFileInPlaceNoLongerHolds) {
  run(document({point("1", "Bagger1"), point("2", "Bagger1")}));
  // The machine's copy with point 3 and line 1 was set aside; a smaller copy took its place.
  const fs::path copy = xml.parent_path() / "_PAL" / "2024-05-03_10-15-30_PointsAndLines.xml";
  spit(copy, document({point("1", "Bagger1"), point("2", "Bagger1"), point("3", "Bagger1")},
                      {line("1", {{"1", "2", "3"}}, {{{"1", "2", "3"}, "Bagger1"}})}));
  spit(xml, document({point("1", "Bagger1")}));
  // Both paths go in: the copy is the file that is read, the file in place is the one the state
  // line names.
  const auto send_copy = [&] {
    sbuildArchivedPoints(agent.settings, net(), copy.string(), xml.string(), api_key, project, trench, equipment,
                         "Trench");
  };
  // Point 3 meets a passing 503 first: the copy is tried again at the next call.
  srv.add_fault(fake::Fault::answer("POST /v1/logpoint", 503, R"({"status":false,"message":"busy"})").nth(1));
  srv.clear_journal();
  send_copy();
  EXPECT_EQ(srv.journal("POST /v1/logpoint").size(), 2u);
  EXPECT_TRUE(log.contains("INFO - Sending the points and lines of the archived copy " + copy.string()));
  // The linecode is made of the trade name and the line ID, and the pointNumber of a vertex is its
  // index, so the first vertex is 0.
  EXPECT_TRUE(posted("Trench_1").count("0"));
  EXPECT_FALSE(posted().count("3"));
  send_copy();
  EXPECT_TRUE(posted().count("3"));
  // The state line keeps naming the file in place, not the copy.
  EXPECT_EQ(state(), trench + ";3;1;" + xml.string() + "\n");

  // Done: neither the copy nor the file in place sends anything again, and the copy says nothing.
  srv.clear_journal();
  // Counted so that silence can be checked: a finished copy would otherwise add log lines at each
  // further call.
  const std::size_t lines_before = log.lines().size();
  send_copy();
  EXPECT_EQ(log.lines().size(), lines_before);
  // Point 1 lies below the watermark 3, which was reached through the copy and belongs to the same
  // folder, so the smaller file has nothing to send.
  run(document({point("1", "Bagger1")}));
  EXPECT_TRUE(srv.journal("POST /v1/logpoint").empty());
  std::multiset<std::string> held;
  for (const auto& lp : srv.logpoints()) held.insert(lp.field("linecode") + "/" + lp.field("pointNumber"));
  // A point has no linecode, so its entry begins with the slash; /3 and Trench_1/0 came out of the
  // copy.
  EXPECT_EQ(held, (std::multiset<std::string>{"/1", "/2", "/3", "Trench_1/0"}));
}

TEST_F(Logpoints, IdsOutOfOrderAreAllSent) {
  // 8 stands after 9. A rule that raised the watermark with each ID sent and skipped whatever lies
  // below it would lose 8.
  run(document({point("5", "Bagger1"), point("6", "Bagger1"), point("7", "Bagger1"), point("9", "Bagger1"),
                point("8", "Bagger1")}));
  const auto sent = posted();
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_TRUE(sent.count("8"));
  EXPECT_TRUE(log.contains("INFO - Points finished - Processed: 5, Skipped: 0, Equip Error: 0, API Error: 0"));
  // The highest confirmed ID and not the last one in the file, which is 8. The line watermark
  // stays 0 for a file without lines.
  EXPECT_EQ(read_last_ids(logpoint_state_file(), trench), Ids(9, 0));
  // Nothing is kept beside the watermark once it covers everything.
  EXPECT_FALSE(fs::exists(logpoint_confirmed_file()));
}

TEST_F(Logpoints, NamesakeFoldersAtDifferentDepthsKeepTheirOwnPoints) {
  // ".../Trench" and ".../A/Trench": the same trade name, two cloud folders, the same IDs.
  const std::string deep = srv.ensure_folder_path(project, "/00 ZARVO-PILOT-DATA/op1_4711/A/Trench");
  const fs::path deep_xml = work.path() / "Site A" / "A" / "Trench" / "PointsAndLines.xml";
  spit(xml, document({point("1", "Bagger1", "1"), point("2", "Bagger1", "2")}));
  spit(deep_xml, document({point("1", "Bagger1", "11"), point("2", "Bagger1", "12"), point("3", "Bagger1", "13")}));

  // Each pass calls both files in turn. With one watermark shared by name, the 2 reached by the
  // first file would hide points 1 and 2 of the deeper one; the second pass shows whether the two
  // entries disturb each other.
  for (int pass = 0; pass < 2; ++pass) {
    sbuildPoints(agent.settings, net(), xml.string(), api_key, project, trench, equipment, "Trench");
    sbuildPoints(agent.settings, net(), deep_xml.string(), api_key, project, deep, equipment, "Trench");
  }

  // Each file's points in its own folder, each once (the easting tells the files apart).
  std::multiset<std::string> held;
  for (const auto& lp : srv.logpoints())
    held.insert(lp.field("folderUuid") + " " + lp.field("pointNumber") + " " + lp.field("e"));
  EXPECT_EQ(held, (std::multiset<std::string>{trench + " 1 1", trench + " 2 2", deep + " 1 11", deep + " 2 12",
                                              deep + " 3 13"}));
  // Two passes over five points give five requests in all, so the second pass posted nothing.
  EXPECT_EQ(srv.journal("POST /v1/logpoint").size(), 5u);
  // One line per folder uuid, in the order in which the folders were first written.
  EXPECT_EQ(state(), trench + ";2;0;" + xml.string() + "\n" + deep + ";3;0;" + deep_xml.string() + "\n");
}

TEST_F(Logpoints, AFileWithoutFolderUuidSendsNothing) {
  spit(xml, document({point("1", "Bagger1")}));
  sbuildPoints(agent.settings, net(), xml.string(), api_key, project, "", equipment, "Trench");
  EXPECT_TRUE(srv.journal("POST /v1/logpoint").empty());
  EXPECT_TRUE(log.contains("ERROR - No cloud folder uuid for '" + xml.string() + "': no logpoints are sent."));
  // No state is written either, so a later call that has the uuid can still send point 1.
  EXPECT_FALSE(fs::exists(logpoint_state_file()));
}

TEST_F(Logpoints, AnswersOfTheServiceAreToldApart) {
  struct Case {
    fake::Fault fault;
    std::int64_t watermark;  // after point 5
    std::string line;        // a log line that must be there
  };
  // A conflict counts as done, whether the 409 is the HTTP status or only the errorCode of a 200
  // answer, because the service then holds the point already. It has to come as JSON, however: a
  // 409 without it leaves the watermark at 0, and so does a 200 whose JSON has no status field.
  const std::vector<Case> cases = {
      {fake::Fault::answer("POST /v1/logpoint", 409, R"({"status":false,"errorCode":409,"message":"exists"})"), 5,
       "INFO - Already Exists (Conflict): Point ID 5 (N:200.25, E:100.5, Z:12.0, Code:'K1', Equip:eq-b1)"},
      {fake::Fault::answer("POST /v1/logpoint", 200, R"({"status":false,"errorCode":409})"), 5,
       "INFO - Already Exists (Conflict): Point ID 5 (N:200.25, E:100.5, Z:12.0, Code:'K1', Equip:eq-b1)"},
      {fake::Fault::not_json("POST /v1/logpoint", 409), 0, "ERROR - API did not return JSON for Point ID 5. Status: 409, "},
      {fake::Fault::answer("POST /v1/logpoint", 200, R"({"uuid":"x"})"), 0, "ERROR - API error Point ID 5: 200 - Unknown API error - Payload: "},
      {fake::Fault::close("POST /v1/logpoint").repeat(2), 0, "ERROR - Network error uploading Point ID 5: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this, the watermark 5 left by the first case would make the next one skip its only
    // point and send nothing.
    fs::remove(logpoint_state_file());
    // Takes away what the case before left over, so that only this case's fault can answer the
    // request.
    srv.clear_faults();
    srv.add_fault(c.fault);
    test::LogCapture fresh;
    run(document({point("5", "Bagger1")}));
    // After a failure the watermark is still 0 and no state file is there, which also reads as 0.
    EXPECT_EQ(read_last_ids(logpoint_state_file(), trench).first, c.watermark);
    bool found = false;
    // Only the start is compared, since the text after it, such as the payload or the network
    // error, is not spelled out in the table.
    for (const auto& l : fresh.lines()) found = found || l.rfind(c.line, 0) == 0;
    EXPECT_TRUE(found);
  }
}

TEST_F(Logpoints, DeviceInfoFormsChooseTheEquipment) {
  // Rovername: R10 GNSS is looked up as R10 and Excavator 2:abc as Excavator 2, so the word before
  // the colon decides which side of it holds the name. The good forms stand before the bad ones,
  // so the watermark at the end marks where the first gap lies.
  run(document({
      point("1", "Rovername: R10 GNSS"),      // the second word after ":"
      point("2", "Excavator 2:abc"),          // the text before ":"
      point("3", "D6"),                       // DOZER is a rover
      point("4", "op1@example.com: R10 x"),   // a user's text reads like a rover's
      point("5", "Rovername:R10"),            // no second word: an unexpected error
      point("6", "Rovername"),                // no device name at all
      point("7", "Unknown"),                  // no such equipment
      point("8", "NoUuid"),                   // equipment without uuid
      point("9", "Bagger1", "1", "2", ""),    // no Z text: incomplete
  }));

  const auto sent = posted();
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& [id, fields] : sent) {
    std::map<std::string, std::string> f(fields.begin(), fields.end());
    got[id] = {f["type"], f["equipmentUuid"]};
  }
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"1", {"ROVER", "eq-r10"}}, {"2", {"VEHICLE", "eq-ex2"}}, {"3", {"ROVER", "eq-d6"}}, {"4", {"ROVER", "eq-r10"}}};
  EXPECT_EQ(got, want);

  EXPECT_TRUE(log.contains("ERROR - Unexpected error - point loop item: no device name in DeviceInfo 'Rovername:R10'"));
  EXPECT_TRUE(log.contains("WARNING - Incorrect 'device' format: []. Expected list/tuple with name."));
  EXPECT_TRUE(log.contains("ERROR - Unexpected error - point loop item: no device name in DeviceInfo 'Rovername'"));
  EXPECT_TRUE(log.contains("WARNING - Equipment named 'Unknown' not found or missing UUID in Equipment data."));
  EXPECT_TRUE(log.contains("ERROR - Equipment error for point ID=7, device: Unknown. Point will not be uploaded."));
  EXPECT_TRUE(log.contains("ERROR - Equipment error for point ID=8, device: NoUuid. Point will not be uploaded."));
  EXPECT_TRUE(log.contains("WARNING - Point ID=9 has incomplete data in XML, skipping."));
  // The nine points add up: 1 to 4 are sent, 5, 6 and 9 are skipped, 7 and 8 have no usable
  // equipment.
  EXPECT_TRUE(log.contains("INFO - Points finished - Processed: 4, Skipped: 3, Equip Error: 2, API Error: 0"));
  // 5 is the first point that did not go through, so the watermark stops at 4.
  EXPECT_EQ(read_last_ids(logpoint_state_file(), trench).first, 4);
}

TEST_F(Logpoints, BadItemsAreCountedAndThePassGoesOn) {
  // An ID that is no number, an item with an empty ID, and a good point. The bad items come first,
  // so the good point is reached only if neither of them ends the loop.
  run(document({point("abc", "Bagger1"), "<item><key><int></int></key></item>", point("2", "Bagger1")}));
  EXPECT_EQ(posted().size(), 1u);
  bool data_error = false;
  for (const auto& l : log.lines())
    data_error = data_error || l.rfind("ERROR - Point data error in XML: not a whole number: 'abc' - Item: <item>", 0) == 0;
  EXPECT_TRUE(data_error);
  // One skip for two unusable items: these counters do not have to add up to the number of items
  // in the file.
  EXPECT_TRUE(log.contains("INFO - Points finished - Processed: 1, Skipped: 1, Equip Error: 0, API Error: 0"));
}

TEST_F(Logpoints, LineVerticesMatchControlPointsByExactText) {
  run(document({}, {
      // No vertex has a control point: nothing sent, the line is not done.
      line("1", {{"1", "2", "3"}, {"4", "5", "6"}}, {{{"9", "9", "9"}, "Bagger1"}}),
      // Vertex 0 matches, vertex 1 differs only in writing (12.50 against 12.5): still done.
      line("2", {{"10", "20", "12.5"}, {"11", "21", "12.50"}},
           {{{"10", "20", "12.5"}, "Bagger1"}, {{"11", "21", "12.5"}, "Bagger1"}}),
      // Each vertex takes the device of the control point at its own coordinates.
      line("3", {{"1", "1", "1"}, {"2", "2", "2"}}, {{{"2", "2", "2"}, "Rovername: R10 GNSS"}, {{"1", "1", "1"}, "D6"}}),
      // No vertex at all.
      line("4", {}, {}),
  }));

  EXPECT_TRUE(posted("Trench_1").empty());
  EXPECT_TRUE(log.contains("WARNING - For point 0 of line 1 (Polyline), no corresponding ControlPoint found by "
                           "coordinates (1,2,3)."));
  // The flag is True because no request failed; it is the count of 0 that keeps the line open.
  EXPECT_TRUE(log.contains("WARNING - Line 1 not fully processed (Succeeded: 0/2, Flag: True), "
                           "current_lastUploadIdLine (0) remains unchanged."));

  const auto two = posted("Trench_2");
  ASSERT_EQ(two.size(), 1u);
  std::map<std::string, std::string> f(two.at("0").begin(), two.at("0").end());
  // The control point has neither a Code nor a LastChangedAt; the vertex goes out with the code
  // line and the timestamp 0.
  EXPECT_EQ(f["code"], "line");
  EXPECT_EQ(f["timestampSeconds"], "0");
  EXPECT_EQ(f["n"], "20");
  EXPECT_EQ(f["e"], "10");
  EXPECT_TRUE(log.contains("INFO - Uploaded: Point 0 of Line 2 (N:20, E:10, Z:12.5, LineCode:'Trench_2', Equip:eq-b1)"));
  // Line 1 is not done, so the line watermark stays below it.
  EXPECT_TRUE(log.contains("INFO - Line 2 processed successfully. Updated current_lastUploadIdLine to 0."));

  const auto three = posted("Trench_3");
  ASSERT_EQ(three.size(), 2u);
  // The control points stand in the opposite order, so a match by index would have given vertex 0
  // to R10.
  EXPECT_EQ(field_of(three.at("0"), "equipmentUuid"), "eq-d6");
  EXPECT_EQ(field_of(three.at("1"), "equipmentUuid"), "eq-r10");

  EXPECT_TRUE(log.contains("WARNING - Line ID 4 has no points in Polyline, skipping line processing."));
  EXPECT_TRUE(log.contains("INFO - Lines finished - Processed (ID updated): 2, Skipped: 1"));
  EXPECT_TRUE(log.contains("INFO - Line points total - Success: 3, Equip Error: 0, API Error: 0"));
  // Both watermarks are still 0, which is also what a missing file reads as, so none is written.
  // What was done is kept in the confirmed file alone.
  EXPECT_FALSE(fs::exists(logpoint_state_file()));
  EXPECT_EQ(read_confirmed(logpoint_confirmed_file(), trench).lines, (std::set<std::int64_t>{2, 3}));
}

TEST_F(Logpoints, AFailedVertexIsSentAgainAloneAndHoldsTheLineWatermark) {
  const std::vector<Control> controls = {{{"1", "1", "1"}, "Bagger1"}, {{"2", "2", "2"}, "Bagger1"},
                                         {{"3", "3", "3"}, "Bagger1"}};
  const std::string content = document(
      {}, {line("2", {{"1", "1", "1"}, {"2", "2", "2"}, {"3", "3", "3"}}, controls),
           line("3", {{"1", "1", "1"}}, controls)});
  // Vertex 1 of line 2 meets a passing 503.
  srv.add_fault(fake::Fault::answer("POST /v1/logpoint", 503, R"({"status":false,"message":"busy"})").nth(2));
  run(content);
  EXPECT_TRUE(log.contains("WARNING - Line 2 not fully processed (Succeeded: 2/3, Flag: False), "
                           "current_lastUploadIdLine (0) remains unchanged."));
  EXPECT_TRUE(log.contains("INFO - Line 3 processed successfully. Updated current_lastUploadIdLine to 0."));
  EXPECT_FALSE(fs::exists(logpoint_state_file()));
  const ConfirmedAbove kept = read_confirmed(logpoint_confirmed_file(), trench);
  EXPECT_EQ(kept.lines, std::set<std::int64_t>{3});
  // Only a partly sent line is kept by its vertices; a complete one is kept by its ID. Noting 0
  // and 2 is what lets the next call send vertex 1 alone.
  EXPECT_EQ(kept.line_vertices, (std::map<std::int64_t, std::set<std::int64_t>>{{2, {0, 2}}}));

  srv.clear_journal();
  run(content);
  const auto again = srv.journal("POST /v1/logpoint");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].body.find("pointNumber=1&"), std::string::npos);
  EXPECT_NE(again[0].body.find("linecode=Trench_2&"), std::string::npos);
  EXPECT_TRUE(log.contains("INFO - Line 2 processed successfully. Updated current_lastUploadIdLine to 3."));
  EXPECT_EQ(state(), trench + ";0;3;" + xml.string() + "\n");
  EXPECT_TRUE(read_confirmed(logpoint_confirmed_file(), trench).empty());
  EXPECT_EQ(posted("Trench_2").size(), 3u);
  EXPECT_EQ(posted("Trench_3").size(), 1u);
}

TEST_F(Logpoints, PointsHeldBackByMissingEquipmentGoOnceItIsThere) {
  // Bagger9 is not in the equipment list yet, so point 1 cannot be sent. Point 2 goes through and
  // is kept as confirmed above the watermark 0.
  const std::string content = document({point("1", "Bagger9"), point("2", "Bagger1")});
  run(content);
  EXPECT_TRUE(log.contains("ERROR - Equipment error for point ID=1, device: Bagger9. Point will not be uploaded."));
  EXPECT_EQ(posted().size(), 1u);
  EXPECT_FALSE(fs::exists(logpoint_state_file()));

  // The next run() hands in the longer list. The earlier miss has left no mark on point 1 except
  // that the watermark stays below it.
  equipment.push_back({{"uuid", "eq-b9"}, {"name", "Bagger9"}, {"type", "EXCAVATOR"}});
  run(content);
  const auto sent = posted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(field_of(sent.at("1"), "equipmentUuid"), "eq-b9");
  // Point 1 closes the gap, and the watermark goes straight to 2, the ID confirmed in the first
  // call.
  EXPECT_EQ(state(), trench + ";2;0;" + xml.string() + "\n");
}

TEST_F(Logpoints, LostStateIsRebuiltFromTheConflictsOfTheService) {
  srv.add_fault(fake::Fault::answer("POST /v1/logpoint", 503, R"({"status":false})").nth(1));
  const std::string content = document({point("1", "Bagger1"), point("2", "Bagger1"), point("3", "Bagger1")});
  run(content);  // 1 fails: 2 and 3 are kept as confirmed above the watermark 0
  ASSERT_TRUE(fs::exists(logpoint_confirmed_file()));
  // With point 1 failed the watermark is still 0, so removing this file loses all that was known
  // of the first call, and the next one sends 1, 2 and 3.
  fs::remove(logpoint_confirmed_file());
  run(content);
  // 2 and 3 again: the service answers 409 with JSON, and they count as sent.
  EXPECT_TRUE(log.contains("INFO - Already Exists (Conflict): Point ID 2 (N:200.25, E:100.5, Z:12.0, Code:'K1', "
                           "Equip:eq-b1)"));
  EXPECT_EQ(state(), trench + ";3;0;" + xml.string() + "\n");
  EXPECT_EQ(posted().size(), 3u);
  // posted() would hide a second copy of a point; the plain count does not.
  EXPECT_EQ(srv.logpoints().size(), 3u);
}

TEST_F(Logpoints, UnreadableFileSendsNothingAndKeepsTheState) {
  // The path field is set to old, so a rewrite of the line would show even if it kept the same
  // IDs.
  spit(logpoint_state_file(), trench + ";4;2;old\n");
  struct Case {
    std::string content;  // empty: no file
    std::string line;
  };
  const std::vector<Case> cases = {
      {"", "ERROR - XML file not found: " + xml.string()},
      {"<ZarvoData><Points></ZarvoData>", "ERROR - Error parsing XML '" + xml.string() + "': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::LogCapture fresh;
    fs::remove(xml);
    if (!c.content.empty()) spit(xml, c.content);
    // Called directly, since run() would write the very file that the first case needs to be
    // missing.
    sbuildPoints(agent.settings, net(), xml.string(), api_key, project, trench, equipment, "Trench");
    const auto errors = fresh.lines();
    std::size_t n = 0;
    // The comparison adds 1 for each line that starts with ERROR. Exactly one is allowed, so the
    // cause is reported once and not again by later steps.
    for (const auto& l : errors) n += l.rfind("ERROR", 0) == 0;
    EXPECT_EQ(n, 1u);
    bool found = false;
    for (const auto& l : errors) found = found || l.rfind(c.line, 0) == 0;
    EXPECT_TRUE(found);
  }
  EXPECT_TRUE(srv.journal("POST /v1/logpoint").empty());
  EXPECT_EQ(state(), trench + ";4;2;old\n");
}

class StateFile : public ::testing::Test {
 protected:
  test::LogCapture log;
  test::TempDir dir;
  // Built from dir, so dir has to stay declared above it: members are initialised in the order of
  // their declaration.
  fs::path file = dir.path() / "logpointID.txt";
};

TEST_F(StateFile, ReadsTheFirstLineOfTheFolder) {
  struct Case {
    std::string content;  // empty: no file
    std::pair<std::int64_t, std::int64_t> ids;
    std::string line;  // the one log line, "" for none
  };
  // The folder's first line wins, here 57 and 12 over the later 1 and 1. Blanks around the line
  // are cut off, and everything after the third semicolon is the path, which may hold semicolons
  // itself. A line that cannot be read whole gives 0 and 0, even where its numbers are fine, and a
  // line with the uuid alone is not taken as the folder's.
  const std::vector<Case> cases = {
      {"", {0, 0}, "INFO - State file logpointID.txt does not exist."},
      {"f-2;9;9;b\n f-1;57;12;C:\\a;b\\PointsAndLines.xml \nf-1;1;1;x\n", {57, 12},
       "INFO - Loaded for C:\\a;b\\PointsAndLines.xml: lastUploadId=57, lastUploadIdLine=12"},
      {"f-1;57;12\n", {0, 0}, "ERROR - Error parsing state file line for f-1: f-1;57;12 - the line has no path field"},
      {"f-1;x;12;p\n", {0, 0}, "ERROR - Error parsing state file line for f-1: f-1;x;12;p - not a whole number: 'x'"},
      {"f-2;1;2;p\nf-1\n", {0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    test::LogCapture fresh;
    // Each case starts without a file, so an empty content means a missing file wherever it stands
    // in the table.
    fs::remove(file);
    if (!c.content.empty()) spit(file, c.content);
    EXPECT_EQ(read_last_ids(file, "f-1"), c.ids);
    const auto lines = fresh.lines();
    // An empty expectation demands that nothing is logged; it does not leave the log unchecked.
    if (c.line.empty())
      EXPECT_TRUE(lines.empty());
    else
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
}

TEST_F(StateFile, WritesOneLinePerFolderAndKeepsTheOthers) {
  // The last line has no line break: a new line must not run into it.
  spit(file, "f-1;1;1;a\nother text\nf-2;5;6;b");
  write_last_ids(file, "f-3", 7, 8, "c");
  write_last_ids(file, "f-1", 2, 3, "a2");
  // f-3 was unknown and went to the end, behind the line break that had to be added after b; f-1
  // was known and is replaced where it stands. A line that is no entry at all is carried over
  // unchanged.
  EXPECT_EQ(slurp(file), "f-1;2;3;a2\nother text\nf-2;5;6;b\nf-3;7;8;c\n");
  EXPECT_TRUE(log.contains("INFO - Saved to logpointID.txt: folder=f-1, point_id=2, line_id=3"));
  EXPECT_EQ(read_last_ids(file, "f-2"), Ids(5, 6));

  // A uuid that would add a line of its own is refused, and the file stays as it was.
  write_last_ids(file, "f-9;1;1;x\nf-2", 1, 1, "p");
  // Written as given, that uuid would have made two lines, the second reading f-2;1;1;p, an entry
  // for another folder.
  EXPECT_EQ(slurp(file), "f-1;2;3;a2\nother text\nf-2;5;6;b\nf-3;7;8;c\n");
}

TEST_F(StateFile, ConfirmedIdsPerFolderSurviveAndABadFileIsNoFault) {
  const fs::path confirmed = dir.path() / "logpoint_confirmed";
  ConfirmedAbove one;
  one.points = {7, 9};
  one.line_vertices = {{4, {0, 2}}};
  ConfirmedAbove two;
  two.lines = {3};
  write_confirmed(confirmed, "f-1", one);
  // All folders share one file, so this write has to carry over the entry of f-1.
  write_confirmed(confirmed, "f-2", two);
  EXPECT_EQ(read_confirmed(confirmed, "f-1"), one);
  EXPECT_EQ(read_confirmed(confirmed, "f-2"), two);
  EXPECT_TRUE(read_confirmed(confirmed, "f-3").empty());
  write_confirmed(confirmed, "f-1", {});  // an empty entry goes
  // The top level has one key per folder, so 1 means that f-1 is gone and f-2 is still there.
  EXPECT_EQ(nlohmann::json::parse(slurp(confirmed)).size(), 1u);

  struct Case {
    std::string content;
    std::string error;  // the start of the one ERROR line
  };
  // JSON that breaks off, JSON of the wrong shape, and an ID written as text. The last one is
  // refused and not converted to the number 7.
  const std::vector<Case> cases = {
      {"{\"f-1\": {\"points\": [7", "ERROR - Error reading state file logpoint_confirmed: "},
      {"[1, 2]", "ERROR - Error reading state file logpoint_confirmed: the file does not hold a JSON object"},
      {"{\"f-1\": {\"points\": [\"7\"]}}", "ERROR - Error reading state file logpoint_confirmed: points holds \"7\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    test::LogCapture fresh;
    spit(confirmed, c.content);
    // A file that cannot be read gives an empty result and one ERROR line, not an exception; the
    // IDs it held then count as not confirmed.
    EXPECT_TRUE(read_confirmed(confirmed, "f-1").empty());
    const auto lines = fresh.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.error, 0), 0u) << lines[0];
  }
  // Writing over a file that cannot be read leaves a readable one.
  write_confirmed(confirmed, "f-2", two);
  // The unreadable content is given up: the write starts the file over instead of failing on it.
  EXPECT_EQ(read_confirmed(confirmed, "f-2"), two);
}

}  // namespace
}  // namespace zarvo
