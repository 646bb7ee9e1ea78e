// The read operations and folder creation against the fake service over TLS.
#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "client/getProject.h"
#include "fixture.h"

namespace zarvo {
namespace {

using nlohmann::ordered_json;

// Checks the calls that read projects, folders, documents, users and equipment, and the one that
// creates a folder. Tests fill the fake service with data or queue a canned answer, make the call,
// and compare the result with the fake's own records, its journal or the captured log. Failures
// take different ways out: the project lookup logs a line and returns nothing, while folder
// listings and folder creation let http::Error reach the caller. A listing also tells an empty
// list apart from no list at all.
class RecordsTest : public test::ServiceTest {
 protected:
  std::string project(const std::string& name, ordered_json id = 1) {
    // add_project returns the uuid of the root folder, not of the project, so the project's uuid
    // is read from that folder's record.
    std::string root = srv.add_project({id, "", name, {}});
    return srv.folder(root)->project_uuid;
  }
};

std::vector<std::string> names(const Folders& folders) {
  std::vector<std::string> out;
  // Needs a string under "name" in each record: the conversion throws for another type, and
  // operator[] on a const object must not be used with a missing key.
  for (const auto& f : folders) out.push_back(f["name"]);
  return out;
}

// `path` is the path of the parent, without the folder's own name. "Trench" in op1_SN123 therefore
// carries "/00 ZARVO-PILOT-DATA/op1_SN123" and depth 3, and a folder directly under the root
// carries "/" and depth 1.
ordered_json folder(const std::string& name, const std::string& path, int depth) {
  return {{"uuid", "u-" + name}, {"name", name}, {"folderPath", path}, {"depth", depth}, {"parentFolderUuid", "p"}};
}

}  // namespace

TEST_F(RecordsTest, EveryCallUsesItsEndpointWithTheServiceHeader) {
  const std::string pid = project("Baustelle");
  const std::string root = srv.root_folder(pid);
  const std::string base = srv.base_url();
  // `endpoint` is the journal's pattern with {uuid} in it, while `path` is the real path,
  // including the /kuura prefix that comes from the service address.
  struct Case {
    const char* endpoint;
    std::function<void()> call;
    std::string path;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"GET /v1/projects", [&] { getAllProjects(net, settings.baseUrl, api_key); }, "/kuura/v1/projects", ""},
      {"GET /v1/project/{uuid}/folders", [&] { getFolders(net, pid, base, hed, "project", "SN", false); },
       "/kuura/v1/project/" + pid + "/folders", "depth=-1"},
      {"GET /v1/project/{uuid}/folders", [&] { getAllFolders(net, pid, base, hed, "project"); },
       "/kuura/v1/project/" + pid + "/folders", "depth=-1"},
      {"GET /v1/folder/{uuid}/documents",
       [&] { download_infrakit_documents(net, base, hed, {ordered_json{{"uuid", root}}}, "B"); },
       "/kuura/v1/folder/" + root + "/documents", ""},
      {"GET /v1/user/{uuid}", [&] { getDocumentUsername(net, user_uuid, base, hed); }, "/kuura/v1/user/" + user_uuid, ""},
      {"GET /v1/equipment/by-project/{uuid}", [&] { getEquipmentByProject(net, pid, base + "/v1/equipment/by-project/", hed); },
       "/kuura/v1/equipment/by-project/" + pid, ""},
      {"POST /v1/folder", [&] { create_folder_infrakit(net, base, hed, root, "Neu & alt ä"); }, "/kuura/v1/folder",
       "parentUuid=" + root + "&name=Neu%20%26%20alt%20%C3%A4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Drops the entries of the case before, so the count below covers this call alone.
    srv.clear_journal();
    c.call();
    auto j = srv.journal();
    // One request for each operation: an extra lookup or a retry would fail here.
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].endpoint, c.endpoint);
    EXPECT_EQ(j[0].path, c.path);
    EXPECT_EQ(j[0].query, c.query);
    EXPECT_EQ(j[0].header("Authorization"), "Bearer " + api_key);
    // Holds for the POST as well: folder creation sends its parameters in the query and leaves the
    // body empty.
    EXPECT_EQ(j[0].body_size, 0u);
    EXPECT_EQ(j[0].status, 200);
  }
  // The query carried the name as Neu%20%26%20alt%20%C3%A4; the stored name shows that it decodes
  // to the original. The new folder is the last in the list.
  EXPECT_EQ(srv.folders(pid).back().name, "Neu & alt ä");
}

// --- getProjectUUID ----------------------------------------------------------------------

TEST_F(RecordsTest, ProjectIsFoundIgnoringUnicodeCaseFirstInServiceOrder) {
  project("Baustelle Äußere Süd", 7);
  project("Nord", 8);
  // "Nord" and "NORD" are equal once case is ignored, so "nord" matches both 8 and 9, and the
  // first in the service's order, 8, has to win.
  project("NORD", 9);
  struct Case {
    const char* wanted;
    std::optional<int> id;
  };
  // "Nor" is the beginning of "Nord" and must find nothing: the whole name has to match.
  const std::vector<Case> cases = {
      {"baustelle äußere süd", 7},
      {"BAUSTELLE ÄUßERE SÜD", 7},
      {"BAUSTELLE ÄUSSERE SÜD", std::nullopt},  // lower-casing, not folding: "ß" stays
      {"nord", 8},
      {"NoRd", 8},
      {"Nor", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto p = getProjectUUID(net, settings.baseUrl, api_key, c.wanted);
    ASSERT_EQ(p.has_value(), c.id.has_value());
    // The assertion above has already shown that an absent result was expected here.
    if (!p) continue;
    EXPECT_EQ(p->id, *c.id);
    EXPECT_EQ(p->uuid, srv.project_by_name(p->name)->uuid);
  }
  EXPECT_TRUE(log.contains("ERROR - Project not found in Infrakit! Do you have rights to this project Nor ?"));
}

TEST_F(RecordsTest, ProjectLookupFailuresAreLoggedAndGiveNothing) {
  project("Nord");
  struct Case {
    const char* name;
    fake::Fault fault;
    std::string line;  // the start of the ERROR line
  };
  // The 500 case has a valid, empty list as its body, so the status alone makes it fail. In the
  // last case one entry has no name and the other has the wanted name but a null uuid: a match by
  // name without a uuid does not count.
  const std::vector<Case> cases = {
      {"status 500", fake::Fault::answer("GET /v1/projects", 500, "[]"), "ERROR - get Projects failed"},
      {"no answer", fake::Fault::close("GET /v1/projects"), "ERROR - Connection error in getProjectUUID: "},
      {"not JSON", fake::Fault::not_json("GET /v1/projects"), "ERROR - Unexp. error in getProjectUUID: "},
      {"not a list", fake::Fault::answer("GET /v1/projects", 200, R"({"projects":[]})"),
       "ERROR - Unexp. error in getProjectUUID: "},
      // Entries that name no project are passed over: the lookup goes on with the others.
      {"entries without uuid or name", fake::Fault::answer("GET /v1/projects", 200, R"([{"uuid":"x"},{"id":1,"uuid":null,"name":"Nord"}])"),
       "ERROR - Project not found in Infrakit! Do you have rights to this project Nord ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clear_faults();
    srv.add_fault(c.fault);
    // The log keeps the lines of earlier cases, so the check is for growth by exactly one line.
    const auto before = log.lines().size();
    EXPECT_FALSE(getProjectUUID(net, settings.baseUrl, api_key, "Nord").has_value());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + 1);
    // rfind with position 0 tests whether the line starts with the expected text.
    EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << lines.back();
    // An expected text that ends in a blank is a prefix for an error message; the line has to be
    // longer than the prefix, or the cause was lost.
    if (c.line.back() == ' ') {
      EXPECT_GT(lines.back().size(), c.line.size());  // the failure's own text follows
    }
  }
}

// --- folder listings ---------------------------------------------------------------------

class FolderFilterTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    pid = project("Baustelle");
    // Out of depth order on purpose; "Trench" and "Graben" share a depth.
    ordered_json listing = {{"status", true},
                            {"folders",
                             {folder("Trench", "/00 ZARVO-PILOT-DATA/op1_SN123", 3),
                              folder("old", "/00 ZARVO-PILOT-DATA/op1_SN123/_trash", 4),
                              folder("00 ZARVO-PILOT-DATA", "/", 1), folder("root", "", 0),
                              folder("_trash", "/00 ZARVO-PILOT-DATA/op1_SN123", 3),
                              folder("op1_SN123", "/00 ZARVO-PILOT-DATA", 2),
                              folder("Graben", "/00 ZARVO-PILOT-DATA/op1_SN123", 3),
                              folder("op2_OTHER", "/00 ZARVO-PILOT-DATA", 2), folder("Plaene", "/", 1),
                              folder("Lageplan", "/Plaene", 2), folder("Pläne", "/", 1),
                              folder("Skizze", "/Pläne", 2), folder("Plaene-alt", "/", 1)}}};
    // repeat(-1) keeps the canned listing in place for later calls too. The filter test below asks
    // for it five times.
    srv.add_fault(fake::Fault::answer("GET /v1/project/{uuid}/folders", 200, listing.dump()).repeat(-1));
  }
  std::string pid;
};

TEST_F(FolderFilterTest, DeviceAndPlansFiltersPickFoldersSortedByDepth) {
  struct Case {
    const char* sn;
    bool plans;
    std::vector<std::string> expected;
  };
  // With "SN123", the root and the pilot data folder are kept although they do not contain the
  // serial number, and op2_OTHER is dropped. "_trash" is left out but its child "old" is not.
  // Folders of equal depth stay in the listing's order, so Trench comes before Graben. The plans
  // filter takes Plaene, Pläne and what lies in them, but not Plaene-alt.
  const std::vector<Case> cases = {
      {"SN123", false, {"root", "00 ZARVO-PILOT-DATA", "op1_SN123", "Trench", "Graben", "old"}},
      {"",
       false,
       {"root", "root", "00 ZARVO-PILOT-DATA", "00 ZARVO-PILOT-DATA", "Plaene", "Pläne", "Plaene-alt", "op1_SN123",
        "op2_OTHER", "Lageplan", "Skizze", "Trench", "_trash", "Graben", "old"}},
      {"OTHER", false, {"root", "00 ZARVO-PILOT-DATA", "op2_OTHER"}},
      {"SN123", true, {"Plaene", "Pläne", "Lageplan", "Skizze"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("sn=") + c.sn + (c.plans ? " plans" : " device"));
    auto folders = getFolders(net, pid, srv.base_url(), hed, "project", c.sn, c.plans);
    ASSERT_TRUE(folders.has_value());
    EXPECT_EQ(names(*folders), c.expected);
  }
  // Records are handed on whole, as received.
  auto folders = getFolders(net, pid, srv.base_url(), hed, "project", "SN123", false);
  // Index 3 is Trench in the first expected list. Comparing the dumps covers key order as well as
  // values.
  EXPECT_EQ(folders->at(3).dump(), folder("Trench", "/00 ZARVO-PILOT-DATA/op1_SN123", 3).dump());
}

TEST_F(FolderFilterTest, AllFoldersAreTheFoldersDirectlyInThePilotDataFolder) {
  auto folders = getAllFolders(net, pid, srv.base_url(), hed, "project");
  ASSERT_TRUE(folders.has_value());
  // Trench and Graben lie one level deeper and are not returned: the parent path has to be exactly
  // the pilot data folder.
  EXPECT_EQ(names(*folders), (std::vector<std::string>{"op1_SN123", "op2_OTHER"}));
}

TEST_F(RecordsTest, AllFoldersOfAnEmptyPilotDataFolderIsAnEmptyList) {
  const std::string pid = project("Baustelle");
  srv.ensure_folder_path(pid, "/00 ZARVO-PILOT-DATA");
  // A folder of the same name further down, with a child of its own. It must not be taken for the
  // pilot data folder, which lies directly under the root.
  srv.ensure_folder_path(pid, "/Plaene/00 ZARVO-PILOT-DATA/x");
  auto folders = getAllFolders(net, pid, srv.base_url(), hed, "project");
  // An empty list is still a value. Callers can tell it from the missing value that a listing
  // without a true status gives.
  ASSERT_TRUE(folders.has_value());
  EXPECT_TRUE(folders->empty());
}

TEST_F(RecordsTest, ListingWhoseStatusIsNotTrueIsTheEmptyMarker) {
  const std::string pid = project("Baustelle");
  // Only the JSON value true counts: false, the string "true" and a missing status are all turned
  // down. The first body has text where the list belongs, which would fail if it were read.
  for (const char* body : {R"({"status":false,"folders":"never read"})", R"({"status":"true","folders":[]})",
                           R"({"folders":[]})"}) {
    SCOPED_TRACE(body);
    srv.clear_faults();
    // Two calls follow, one to each function, and both need the same answer.
    srv.add_fault(fake::Fault::answer("GET /v1/project/{uuid}/folders", 200, body).repeat(2));
    EXPECT_FALSE(getFolders(net, pid, srv.base_url(), hed, "project", "SN", false).has_value());
    EXPECT_FALSE(getAllFolders(net, pid, srv.base_url(), hed, "project").has_value());
  }
}

TEST_F(RecordsTest, ListingFailuresReachTheCaller) {
  const std::string pid = project("Baustelle");
  struct Case {
    const char* name;
    fake::Fault fault;
    http::Error::Kind kind;
  };
  const std::vector<Case> cases = {
      {"no answer", fake::Fault::close("GET /v1/project/{uuid}/folders"), http::Error::Kind::Transport},
      {"not JSON", fake::Fault::not_json("GET /v1/project/{uuid}/folders"), http::Error::Kind::Body},
      {"status true without folders", fake::Fault::answer("GET /v1/project/{uuid}/folders", 200, R"({"status":true})"),
       http::Error::Kind::Body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clear_faults();
    srv.add_fault(c.fault);
    try {
      getFolders(net, pid, srv.base_url(), hed, "project", "SN", false);
      FAIL() << "no failure";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
}

// --- records that cannot be used --------------------------------------------------------

TEST(WholeValueTest, WholeNumbersInAnyWrittenFormWithinRange) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"1", 1},
      {"1.0", 1},
      {"1e0", 1},
      {"-3.0", -3},
      {"0.0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"1.5", std::nullopt},
      {"-0.25", std::nullopt},
      {"9223372036854775808", std::nullopt},   // one above the range, read as unsigned
      {"18446744073709551615", std::nullopt},  // would wrap to -1
      {"9.3e18", std::nullopt},
      {"1e300", std::nullopt},
      {"\"1\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(whole_value(Record::parse(c.json)), c.expected);
  }
}

TEST(FolderRecordFaultTest, NamesTheFieldThatCannotBeUsed) {
  const Record good = Record::parse(
      R"({"uuid":"u-1","name":"Trench","folderPath":"/00 ZARVO-PILOT-DATA/op1_SN","depth":3,"parentFolderUuid":"p"})");
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {"as it came", [](Record&) {}, std::nullopt},
      {"depth 1.0", [](Record& r) { r["depth"] = 1.0; }, std::nullopt},
      {"root without parent", [](Record& r) { r["parentFolderUuid"] = nullptr; }, std::nullopt},
      {"no parent field", [](Record& r) { r.erase("parentFolderUuid"); }, std::nullopt},
      {"empty name", [](Record& r) { r["name"] = ""; }, std::nullopt},
      {"depth 1.5", [](Record& r) { r["depth"] = 1.5; }, "field \"depth\" is not a whole number (1.5)"},
      {"depth as text", [](Record& r) { r["depth"] = "1"; }, "field \"depth\" is not a whole number (\"1\")"},
      {"depth out of range", [](Record& r) { r["depth"] = 1e19; }, "field \"depth\" is not a whole number (1e+19)"},
      {"depth null", [](Record& r) { r["depth"] = nullptr; }, "field \"depth\" is null"},
      {"depth missing", [](Record& r) { r.erase("depth"); }, "field \"depth\" missing"},
      {"folderPath null", [](Record& r) { r["folderPath"] = nullptr; }, "field \"folderPath\" is null"},
      {"folderPath missing", [](Record& r) { r.erase("folderPath"); }, "field \"folderPath\" missing"},
      {"folderPath a number", [](Record& r) { r["folderPath"] = 7; }, "field \"folderPath\" is not text (7)"},
      {"uuid missing", [](Record& r) { r.erase("uuid"); }, "field \"uuid\" missing"},
      {"uuid empty", [](Record& r) { r["uuid"] = ""; }, "field \"uuid\" is empty"},
      {"name null", [](Record& r) { r["name"] = nullptr; }, "field \"name\" is null"},
      {"not an object", [](Record& r) { r = Record::array({1, 2}); }, "not an object ([1,2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = good;
    c.change(r);
    EXPECT_EQ(folder_record_fault(r), c.fault);
  }
}

TEST(RecordLabelTest, UuidAndNameElseNameElseTheRecordCutShort) {
  EXPECT_EQ(record_label(Record::parse(R"({"uuid":"u-1","name":"Trench"})")), "\"u-1\" (\"Trench\")");
  EXPECT_EQ(record_label(Record::parse(R"({"uuid":null,"name":"Trench"})")), "named \"Trench\"");
  EXPECT_EQ(record_label(Record::parse(R"({"depth":1})")), "{\"depth\":1}");
  const std::string label = record_label(Record{{"uuid", std::string(500, 'x')}});
  EXPECT_EQ(label, "\"" + std::string(80, 'x') + "...\"");
}

TEST(ParseListingTest, AnEntryThatCannotBeReadIsLeftOutAndTheRestKept) {
  const auto nested = [](const char* name, std::size_t levels) {
    return std::string(R"({"name":")") + name + R"(","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  struct Passed {
    std::size_t index;
    std::string label;
    std::string fault_start;
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> kept;  // the "name" of each entry left in the list, in order
    std::vector<Passed> passed;
  };
  const std::vector<Case> cases = {
      {"all readable", R"({"documents":[{"name":"a"},{"name":"b"}],"folder":{"name":"F"}})", {"a", "b"}, {}},
      {"empty list", R"({"folder":{"name":"F"},"documents":[ ]})", {}, {}},
      {"a number beyond a double",
       R"({"documents":[{"name":"a"},{"uuid":"u2","name":"bad","filesize":1e400},{"name":"c"}]})",
       {"a", "c"},
       {{1, "\"u2\" (\"bad\")", "it holds a number out of range"}}},
      {"the entry itself such a number", R"({"documents":[ -1e999 , {"name":"a"}]})", {"a"},
       {{0, "number 1 of the list", "it holds a number out of range"}}},
      {"nested 200000 deep", R"({"documents":[{"name":"a"},)" + nested("deep", 200000) + "]}", {"a"},
       {{1, "named \"deep\"", "it is nested deeper than 64 levels"}}},
      {"64 levels is the most", "{\"documents\":[" + nested("d64", 63) + "," + nested("d65", 64) + "]}", {"d64"},
       {{1, "named \"d65\"", "it is nested deeper than 64 levels"}}},
      {"a huge field",
       R"({"documents":[{"uuid":"u1","note":")" + std::string(kMaxRecordBytes, 'x') + R"("},{"name":"a"}]})",
       {"a"},
       {{0, "\"u1\"", "it is " + std::to_string(kMaxRecordBytes + 23) + " bytes long"}}},
      {"a huge name is named by its start",
       R"({"documents":[{"name":")" + std::string(kMaxRecordBytes, 'n') + R"("}]})",
       {},
       {{0, "named \"" + std::string(80, 'n') + "...\"", "it is "}}},
      {"brackets, commas and quotes inside texts",
       R"({"documents":[{"name":"a]\"},{[","k":"}"},{"name":"b","n":1e999}, {"name":"c"} ]})",
       {"a]\"},{[", "c"},
       {{1, "named \"b\"", "it holds a number out of range"}}},
      {"the last of two lists counts, as the parser has it",
       R"({"documents":[{"name":"old"}],"documents":[{"name":"new"},{"name":"x","n":1e400}]})",
       {"new"},
       {{1, "named \"x\"", "it holds a number out of range"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PassedOver> passed;
    const Record body = parse_listing(c.text, "answer", "documents", passed);
    ASSERT_TRUE(body["documents"].is_array());
    std::vector<std::string> kept;
    for (const auto& r : body["documents"]) kept.push_back(text_or_empty(r, "name"));
    EXPECT_EQ(kept, c.kept);
    ASSERT_EQ(passed.size(), c.passed.size());
    for (std::size_t i = 0; i < passed.size(); ++i) {
      EXPECT_EQ(passed[i].index, c.passed[i].index);
      EXPECT_EQ(passed[i].label, c.passed[i].label);
      EXPECT_EQ(passed[i].fault.rfind(c.passed[i].fault_start, 0), 0u) << passed[i].fault;
    }
    if (body.contains("folder")) {
      EXPECT_EQ(body["folder"]["name"], "F");
    }
  }
}

TEST(ParseListingTest, FaultsOutsideOneEntryFailTheWholeAnswer) {
  struct Case {
    const char* what;
    std::string text;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"a syntax error in one entry", R"({"documents":[{"name":"a"},{"name":}]})", "entry 2 of \"documents\""},
      {"a number beyond a double outside the list", R"({"folder":{"size":1e400},"documents":[{"name":"a"}]})",
       "not JSON"},
      {"cut short", R"({"documents":[{"name":"a"},{"name":"b")", "not JSON"},
      {"not JSON at all", "<html>", "not JSON"},
      {"deep outside the list", R"({"documents":[],"x":)" + std::string(300, '[') + std::string(300, ']') + "}",
       "nested deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PassedOver> passed;
    try {
      parse_listing(c.text, "answer from X", "documents", passed);
      ADD_FAILURE() << "no BodyError";
    } catch (const http::BodyError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("answer from X", 0), 0u) << message;
      EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    }
  }
  // An answer without such a list is parsed whole, for the caller to judge.
  std::vector<PassedOver> passed;
  for (const std::string text : {R"({"message":"no"})", R"({"documents":{"a":1}})", "[1,2]"})
    EXPECT_EQ(parse_listing(text, "answer", "documents", passed), Record::parse(text)) << text;
  EXPECT_TRUE(passed.empty());
}

namespace {

// Collects what a listing reports, as a pass's warnings would receive it.
struct Reported : RecordWarnings {
  std::vector<std::pair<std::string, std::string>> got;
  void warn(const std::string& key, const std::string& text, CallSite) override { got.emplace_back(key, text); }
};

}  // namespace

TEST_F(RecordsTest, FolderRecordsThatCannotBeUsedArePassedOverAndTheOthersUsed) {
  const std::string pid = project("Baustelle");
  // The root's folderPath null and depth written as 1.0 and 1e0 are what one service sent.
  const std::string body = R"({"status":true,"folders":[
      {"uuid":"r","name":"root","folderPath":null,"depth":0,"parentFolderUuid":null},
      {"uuid":"dev","name":"op1_SN","folderPath":"/00 ZARVO-PILOT-DATA","depth":2.0,"parentFolderUuid":"pd"},
      {"uuid":"pd","name":"00 ZARVO-PILOT-DATA","folderPath":"/","depth":1.0,"parentFolderUuid":"r2"},
      {"uuid":"half","name":"Half","folderPath":"/00 ZARVO-PILOT-DATA/op1_SN","depth":2.5},
      {"name":"Nameless uuid","folderPath":"/00 ZARVO-PILOT-DATA/op1_SN","depth":3},
      {"uuid":"t","name":"Trench","folderPath":"/00 ZARVO-PILOT-DATA/op1_SN","depth":3e0,"parentFolderUuid":"dev"},
      {"uuid":"huge","name":"Huge","folderPath":"/00 ZARVO-PILOT-DATA/op1_SN","depth":18446744073709551615},
      {"uuid":"r2","name":"root","folderPath":"","depth":0}]})";
  srv.add_fault(fake::Fault::answer("GET /v1/project/{uuid}/folders", 200, body).repeat(-1));

  Reported first, second;
  auto folders = getFolders(net, pid, srv.base_url(), hed, "project", "SN", false, &first);
  ASSERT_TRUE(folders.has_value());
  EXPECT_EQ(names(*folders), (std::vector<std::string>{"root", "00 ZARVO-PILOT-DATA", "op1_SN", "Trench"}));
  // A depth without fraction is that whole number, and the record holds it so.
  EXPECT_TRUE(folders->at(1)["depth"].is_number_integer());
  EXPECT_EQ(folders->at(1)["depth"], 1);
  EXPECT_EQ(folders->at(3)["depth"], 3);
  // The records that are fine come as they were.
  EXPECT_EQ(folders->at(0).dump(), R"({"uuid":"r2","name":"root","folderPath":"","depth":0})");

  const std::vector<std::string> expected = {
      "folder record \"r\" (\"root\") in the folder listing of project " + pid +
          " cannot be used, passed over: field \"folderPath\" is null",
      "folder record \"half\" (\"Half\") in the folder listing of project " + pid +
          " cannot be used, passed over: field \"depth\" is not a whole number (2.5)",
      "folder record named \"Nameless uuid\" in the folder listing of project " + pid +
          " cannot be used, passed over: field \"uuid\" missing",
      "folder record \"huge\" (\"Huge\") in the folder listing of project " + pid +
          " cannot be used, passed over: field \"depth\" is not a whole number (18446744073709551615)",
  };
  std::vector<std::string> texts;
  std::set<std::string> keys;
  for (const auto& [key, text] : first.got) {
    texts.push_back(text);
    keys.insert(key);
  }
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(keys.size(), expected.size()) << "one key per odd record";

  // Every listing of the pass reports an odd record under the same key, so the pass warns once.
  ASSERT_TRUE(getAllFolders(net, pid, srv.base_url(), hed, "project", &second).has_value());
  EXPECT_EQ(second.got, first.got);

  // Without a sink each is a WARNING of its own.
  test::LogCapture log;
  getFolders(net, pid, srv.base_url(), hed, "project", "SN", true);
  for (const auto& text : expected) EXPECT_TRUE(log.contains("WARNING - " + text)) << text;
}

// --- documents, users, equipment, folder creation ---------------------------------------

TEST_F(RecordsTest, DocumentsOfSeveralFoldersComeFolderByFolderInOrder) {
  const std::string pid = project("Baustelle");
  std::string a = srv.ensure_folder_path(pid, "/A");
  std::string b = srv.ensure_folder_path(pid, "/B");
  std::string c = srv.ensure_folder_path(pid, "/C");
  srv.add_document(b, "b1.txt", "1");
  srv.add_document(a, "a1.txt", "1");
  srv.add_document(a, "a2.txt", "22");
  srv.add_document(c, "c1.txt", "333");
  // The order b, c, a differs from the order in which the folders were created and from the order
  // in which the documents were added, so the result shows which one counts. A record with nothing
  // but a uuid is enough as input.
  Folders folders = {ordered_json{{"uuid", b}}, ordered_json{{"uuid", c}}, ordered_json{{"uuid", a}}};

  auto entries = download_infrakit_documents(net, srv.base_url(), hed, folders, "Lokal");
  std::vector<std::string> got;
  for (const auto& e : entries) {
    got.push_back(e.record["name"]);
    // The project name is passed through to each entry as given. "Lokal" is not the name of the
    // project on the service, so it cannot have come from there.
    EXPECT_EQ(e.project, "Lokal");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b1.txt", "c1.txt", "a1.txt", "a2.txt"}));
  EXPECT_EQ(entries.back().record.dump(), srv.documents(a).back().record().dump());
  auto calls = srv.journal("GET /v1/folder/{uuid}/documents");
  // One request for each folder, sent in the order of the list: b first and a last.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, "/kuura/v1/folder/" + b + "/documents");
  EXPECT_EQ(calls[2].path, "/kuura/v1/folder/" + a + "/documents");

  srv.clear_journal();
  // Without folders there is nothing to ask for, so no request goes out. The journal was cleared
  // just before to make that visible.
  EXPECT_TRUE(download_infrakit_documents(net, srv.base_url(), hed, {}, "Lokal").empty());
  EXPECT_TRUE(srv.journal().empty());
}

TEST_F(RecordsTest, UserAndEquipmentAnswersAreReturnedWhateverTheStatus) {
  const std::string pid = project("Baustelle");
  auto user = getDocumentUsername(net, user_uuid, srv.base_url(), hed);
  EXPECT_EQ(user["username"], "op1@example.com");

  srv.add_fault(fake::Fault::answer("GET /v1/user/{uuid}", 404, R"({"message":"User not found"})"));
  auto missing = getDocumentUsername(net, "nobody", srv.base_url(), hed);
  // A 404 does not throw here: the service's error object comes back as if it were a record.
  // Callers have to check for "username" before they use it.
  EXPECT_FALSE(missing.contains("username"));
  EXPECT_EQ(missing["message"], "User not found");

  srv.add_equipment(pid, {{"name", "Bagger 1"}, {"type", "EXCAVATOR"}});
  // The project's uuid is appended to this address as it stands, so the trailing slash is needed.
  auto list = getEquipmentByProject(net, pid, srv.base_url() + "/v1/equipment/by-project/", hed);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["type"], "EXCAVATOR");
  // The equipment was added without a uuid, so this one was assigned by the fake service.
  EXPECT_FALSE(list[0]["uuid"].get<std::string>().empty());
}

TEST_F(RecordsTest, FolderCreationGivesStatusAndRecordAndPassesNoAnswerOn) {
  const std::string pid = project("Baustelle");
  const std::string root = srv.root_folder(pid);
  auto made = create_folder_infrakit(net, srv.base_url(), hed, root, "Neu");
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.body["uuid"], srv.folders(pid).back().uuid);

  auto refused = create_folder_infrakit(net, srv.base_url(), hed, "no-such-parent", "Neu");
  // A refusal comes back as a status for the caller to check, in contrast to the missing answer
  // below, which throws.
  EXPECT_EQ(refused.status, 404);

  srv.add_fault(fake::Fault::delayed("POST /v1/folder", 5));
  try {
    // The limit of 0.3 runs out well before the delayed answer. The calls above leave this
    // argument out and use its default.
    create_folder_infrakit(net, srv.base_url(), hed, root, "Langsam", http::Timeouts{2, 0, 0.3});
    FAIL() << "no time-out";
  } catch (const http::TransportError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
}

}  // namespace zarvo
