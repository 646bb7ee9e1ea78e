// The fake cloud service, driven by libcurl as a plain HTTP client: login, the bearer check,
// the folder tree, storage downloads and uploads, logpoints, equipment and positions.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "curl_client.h"
#include "fake_infrakit.h"

namespace zarvo::fake {
namespace {

using test::Curl;
using test::Reply;
using json = nlohmann::json;

// The three folder paths of p-a imply their parents: with the root they make eight folders. p-a
// has no member list and is open to both users; p-private names only the other one. A document has
// either literal content or just a size, for which the server makes up the bytes.
const char* kSite = R"({
  "users": [
    {"uuid": "u-op1", "username": "op1@example.com", "password": "pw1", "apiKey": "key-op1"},
    {"uuid": "u-other", "username": "other@example.com", "password": "pw2", "apiKey": "key-other"}
  ],
  "projects": [
    {"id": 7, "uuid": "p-a", "name": "Site A",
     "folders": ["/00 ZARVO-PILOT-DATA/op1_SN1/Trench/Plans", "/00 ZARVO-PILOT-DATA/op1_SN1/_trash/old",
                 "/Plaene"],
     "documents": [
       {"folderPath": "/00 ZARVO-PILOT-DATA/op1_SN1", "name": "Baustelle.loc", "content": "LOC\n",
        "timestamp": "2024-05-03T08:15:30Z", "creator": "op1@example.com"},
       {"folderPath": "/00 ZARVO-PILOT-DATA/op1_SN1/Trench", "name": "big.bin", "size": 100000}
     ],
     "equipment": [{"uuid": "eq-1", "name": "Bagger1", "type": "EXCAVATOR"}]},
    {"uuid": "p-private", "name": "Private", "members": ["other@example.com"]}
  ]
})";

// gtest builds a new fixture object for each test, so each starts with its own server, seed and
// client, and changes made by one test do not reach the next.
class FakeApi : public ::testing::Test {
 protected:
  void SetUp() override { srv.seed_json(kSite); }

  std::string url(const std::string& path) { return srv.base_url() + path; }
  Reply get(const std::string& path, const std::string& key = "key-op1") {
    return http.get(url(path), {"Authorization: Bearer " + key});
  }
  // Acts as op1 in every call, unlike get, which can take another user's key.
  Reply post(const std::string& path, const std::string& body = "",
             std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer key-op1");
    return http.post(url(path), headers, body);
  }
  // The seed gives folders no uuid, so it is looked up in the server object, without an HTTP
  // request. The result is dereferenced unchecked: the path must exist.
  std::string device_folder() { return srv.folder_by_path("p-a", "/00 ZARVO-PILOT-DATA/op1_SN1")->uuid; }

  // Declared before `http`, whose initializer reads the CA path from it. Destruction runs the
  // other way round, so the client closes its connections before the server goes.
  Server srv;
  Curl http{srv.ca_pem_path()};
};

// A refused login is still HTTP 200; only the JSON tells the outcome. A wrong password, an unknown
// user, a missing password and an empty form all give login false with errorCode 403 and no key.
// %40 in the forms is the encoded @ sign.
TEST_F(FakeApi, LoginAnswersKeyOnlyForTheRightPassword) {
  struct Case {
    std::string form;
    bool login;
  } cases[] = {
      {"username=op1%40example.com&password=pw1", true},
      {"username=op1%40example.com&password=wrong", false},
      {"username=nobody%40example.com&password=pw1", false},
      {"username=op1%40example.com", false},
      {"", false},
  };
  for (auto& c : cases) {
    Reply r = http.post(url("/apilogin.json"), {"Content-Type: application/x-www-form-urlencoded"}, c.form);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200) << c.form;
    json j = r.json();
    EXPECT_EQ(j["login"], c.login) << c.form;
    if (c.login) {
      EXPECT_EQ(j["apiKey"], "key-op1");
    } else {
      EXPECT_FALSE(j.contains("apiKey")) << c.form;
      EXPECT_EQ(j["errorCode"], 403) << c.form;
    }
  }
}

// Sends each of the six calls with four bad headers, 24 requests in all: no header, a wrong key,
// the right key under another scheme, and the right key with no scheme.
TEST_F(FakeApi, EveryServiceCallChecksTheBearerKey) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"GET", "/v1/projects"},
      {"GET", "/v1/project/p-a/folders?depth=-1"},
      {"GET", "/v1/folder/" + device_folder() + "/documents"},
      {"GET", "/v1/user/u-op1"},
      {"GET", "/v1/equipment/by-project/p-a"},
      {"POST", "/v1/logpoint"},
  };
  const std::vector<std::string> bad_headers = {"", "Authorization: Bearer wrong",
                                                "Authorization: Basic key-op1", "Authorization: key-op1"};
  for (auto& [method, path] : calls) {
    for (auto& h : bad_headers) {
      std::vector<std::string> headers;
      if (!h.empty()) headers.push_back(h);
      const std::string empty;
      Reply r = http.request(method, url(path), headers, method == "POST" ? &empty : nullptr);
      EXPECT_EQ(r.status, 401) << method << " " << path << " with [" << h << "]";
      // Parsing with exceptions off turns a non-JSON body into a discarded value, so the next
      // check fails and prints the body instead of the parser throwing.
      json j = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << r.body;
      // Passes for a missing status as well, since operator[] then adds a null, which differs from
      // true.
      EXPECT_NE(j["status"], true);
      for (const char* field : {"folders", "documents", "username", "uuid"}) EXPECT_FALSE(j.contains(field));
    }
  }
  // The counter-check: the same call with a valid key goes through, so the 401 answers above come
  // from the header.
  EXPECT_EQ(get("/v1/projects").status, 200);
  // The probe and the login take no key.
  EXPECT_EQ(http.get(url("/v1")).status, 200);
}

TEST_F(FakeApi, ProjectsAreThoseTheUserMaySee) {
  json mine = get("/v1/projects").json();
  ASSERT_EQ(mine.size(), 1u);
  // Compares the whole object, so an extra field in the listing, such as the member list, would
  // fail here.
  EXPECT_EQ(mine[0], json({{"id", 7}, {"uuid", "p-a"}, {"name", "Site A"}}));
  json theirs = get("/v1/projects", "key-other").json();
  EXPECT_EQ(theirs.size(), 2u);
  // Another user's project stays closed, also by uuid.
  EXPECT_EQ(get("/v1/project/p-private/folders?depth=-1").status, 404);
  EXPECT_EQ(get("/v1/equipment/by-project/p-private").status, 404);
  EXPECT_EQ(get("/v1/project/p-private/folders?depth=-1", "key-other").status, 200);
}

// A folder's folderPath is the path of its parent, not its own: Plans carries the path ending in
// /Trench. The test first checks each folder against a walk over the parent links, then against
// fixed values, so a mistake in the walk cannot hide one in the listing.
TEST_F(FakeApi, FolderTreeCarriesPathsAndDepthsOfItsParents) {
  // A depth of -1 asks for all levels.
  Reply r = get("/v1/project/p-a/folders?depth=-1");
  ASSERT_EQ(r.status, 200);
  json listing = r.json();
  ASSERT_EQ(listing["status"], true);
  std::map<std::string, json> by_uuid;
  for (auto& f : listing["folders"]) by_uuid[f["uuid"]] = f;
  // A uuid listed twice would be merged in the map and make the sizes differ.
  ASSERT_EQ(by_uuid.size(), listing["folders"].size());

  // The path of a folder from the root, by walking parentFolderUuid.
  std::function<std::string(const json&)> full = [&](const json& f) -> std::string {
    if (f["parentFolderUuid"].is_null()) return "";
    return full(by_uuid.at(f["parentFolderUuid"])) + "/" + f["name"].get<std::string>();
  };
  // Counts the steps up to the root, which is 0. Plans goes through Trench, op1_SN1 and 00
  // ZARVO-PILOT-DATA to the root, so it has depth 4. A parent uuid absent from the listing makes
  // at() throw.
  std::function<int(const json&)> depth = [&](const json& f) {
    return f["parentFolderUuid"].is_null() ? 0 : 1 + depth(by_uuid.at(f["parentFolderUuid"]));
  };
  int roots = 0;
  for (auto& f : listing["folders"]) {
    if (f["parentFolderUuid"].is_null()) {
      ++roots;
      EXPECT_EQ(f["name"], "root");
      continue;
    }
    std::string parent_path = full(by_uuid.at(f["parentFolderUuid"]));
    // `full` gives an empty string for the root, but the service writes "/", so the direct
    // children of the root, such as Plaene, need this case.
    EXPECT_EQ(f["folderPath"], parent_path.empty() ? "/" : parent_path) << f.dump();
    EXPECT_EQ(f["depth"], depth(f)) << f.dump();
  }
  EXPECT_EQ(roots, 1);

  struct Want {
    const char* name;
    const char* folder_path;
    int depth;
  } wants[] = {
      {"root", "/", 0},
      {"00 ZARVO-PILOT-DATA", "/", 1},
      {"Plaene", "/", 1},
      {"op1_SN1", "/00 ZARVO-PILOT-DATA", 2},
      {"Trench", "/00 ZARVO-PILOT-DATA/op1_SN1", 3},
      {"_trash", "/00 ZARVO-PILOT-DATA/op1_SN1", 3},
      {"Plans", "/00 ZARVO-PILOT-DATA/op1_SN1/Trench", 4},
      {"old", "/00 ZARVO-PILOT-DATA/op1_SN1/_trash", 4},
  };
  for (auto& w : wants) {
    // The first match by name is enough because the eight names in the seed differ.
    auto it = std::find_if(listing["folders"].begin(), listing["folders"].end(),
                           [&](const json& f) { return f["name"] == w.name; });
    ASSERT_NE(it, listing["folders"].end()) << w.name;
    EXPECT_EQ((*it)["folderPath"], w.folder_path) << w.name;
    EXPECT_EQ((*it)["depth"], w.depth) << w.name;
  }
  // A limited depth leaves the deeper levels out.
  json shallow = get("/v1/project/p-a/folders?depth=1").json();
  for (auto& f : shallow["folders"]) EXPECT_LE(f["depth"].get<int>(), 1);
  // The root at depth 0, and 00 ZARVO-PILOT-DATA and Plaene at depth 1.
  EXPECT_EQ(shallow["folders"].size(), 3u);
}

// The same member means two things: in the folder object folderPath stops at the parent, in a
// document it includes the folder that holds the document.
TEST_F(FakeApi, DocumentListingNamesTheFolderPathUpToItsFolder) {
  json listing = get("/v1/folder/" + device_folder() + "/documents").json();
  EXPECT_EQ(listing["folder"]["name"], "op1_SN1");
  EXPECT_EQ(listing["folder"]["folderPath"], "/00 ZARVO-PILOT-DATA");
  ASSERT_EQ(listing["documents"].size(), 1u);
  json d = listing["documents"][0];
  EXPECT_EQ(d["name"], "Baustelle.loc");
  EXPECT_EQ(d["folderPath"], "/00 ZARVO-PILOT-DATA/op1_SN1");
  // The \n in the raw seed text is a JSON escape, so the content is three letters and one newline.
  EXPECT_EQ(d["filesize"], 4);
  EXPECT_EQ(d["timestamp"], "2024-05-03T08:15:30Z");
  // The seed names the creator by username, the listing by uuid; a client gets the name back
  // through the user call below.
  EXPECT_EQ(d["creatorUuid"], "u-op1");
  json user = get("/v1/user/u-op1").json();
  EXPECT_EQ(user["username"], "op1@example.com");
  EXPECT_FALSE(user.contains("password"));
  EXPECT_FALSE(user.contains("apiKey"));
  // The answer for an unknown user must still be JSON, or json() would throw; what counts is that
  // it has no username.
  EXPECT_FALSE(get("/v1/user/nobody").json().contains("username"));
}

// A download takes two steps: a POST with the key returns an address, and a GET on that address
// without the key returns the bytes.
TEST_F(FakeApi, DownloadGoesThroughASingleUseStorageAddressWithoutServiceHeader) {
  std::string doc = srv.document_by_path("p-a", "/00 ZARVO-PILOT-DATA/op1_SN1/Trench", "big.bin")->uuid;
  Reply ticket = post("/v1/document/" + doc + "/async-download");
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  std::string address = ticket.json()["downloadUrl"];
  // rfind with position 0 is a prefix test. Storage addresses start at root_url(), not at the
  // base_url() of the service calls.
  EXPECT_EQ(address.rfind(srv.root_url() + "/storage/", 0), 0u) << address;

  // The refused request must not use the address up: the plain GET after it still gets the bytes,
  // and only the one after that gets 403.
  Reply leaked = http.get(address, {"Authorization: Bearer key-op1"});
  EXPECT_EQ(leaked.status, 400);
  Reply bytes = http.get(address);
  ASSERT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.body, srv.document(doc)->bytes);
  EXPECT_EQ(bytes.body.size(), 100000u);
  EXPECT_EQ(http.get(address).status, 403) << "a storage address serves once";

  auto storage = srv.journal("GET storage");
  // Refused requests are recorded too, so the three entries are the 400, the 200 and the 403 in
  // that order. The first header is sent as "Authorization" and found in lower case, so the lookup
  // does not depend on case.
  ASSERT_EQ(storage.size(), 3u);
  EXPECT_TRUE(storage[0].has_header("authorization"));
  EXPECT_FALSE(storage[1].has_header("Authorization"));
  EXPECT_EQ(post("/v1/document/not-there/async-download").status, 404);
}

// An upload starts with a ticket that announces name and size and already creates the document,
// hidden from the listing as PENDING_UPLOAD. The PUT to the ticket's address then delivers the
// bytes and makes it visible.
TEST_F(FakeApi, DocumentUploadPassesThroughPendingToTheFinalState) {
  std::string folder = device_folder();
  std::string bytes = "hello cloud";
  json req = {{"folderUuid", folder}, {"size", bytes.size()}, {"originalTimestamp", "0"},
              {"description", "1714724130"}, {"filename", "notes.txt"}, {"contentType", "application/octet-stream"}};
  Reply ticket = post("/v1/document/async-upload", req.dump(), {"Content-Type: application/json"});
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  json t = ticket.json();
  std::string doc = t["document"]["uuid"];
  std::string address = t["uploadUrl"];

  EXPECT_EQ(get("/v1/document/" + doc).json()["document"]["state"], "PENDING_UPLOAD");
  // Fetches the listing anew on each call, so the same check serves before and after the PUT.
  auto names = [&] {
    std::set<std::string> out;
    json listing = get("/v1/folder/" + folder + "/documents").json();
    for (auto& d : listing["documents"]) out.insert(d["name"]);
    return out;
  };
  EXPECT_EQ(names().count("notes.txt"), 0u) << "a pending document is not listed";

  // Neither refusal uses up the address: first the service header is sent along, then 5 bytes
  // arrive where 11 were announced. The correct PUT succeeds, and a repeat of it gets 403.
  EXPECT_EQ(http.put(address, bytes, {"Authorization: Bearer key-op1"}).status, 400);
  EXPECT_EQ(http.put(address, "short").status, 400) << "the body must have the announced size";
  Reply put = http.put(address, bytes);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(http.put(address, bytes).status, 403);

  json info = get("/v1/document/" + doc).json()["document"];
  // With the default options the first query after the PUT already shows the final state;
  // FakeProcessing below covers the states in between.
  EXPECT_EQ(info["state"], "PARSING_SUCCESS");
  EXPECT_EQ(info["name"], "notes.txt");
  EXPECT_EQ(info["filesize"], bytes.size());
  // The time is not known in advance, so only its form is checked: UTC, whole seconds, closing Z.
  EXPECT_TRUE(std::regex_match(info["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(names().count("notes.txt"), 1u);
  EXPECT_EQ(srv.document(doc)->bytes, bytes);
  EXPECT_EQ(srv.document(doc)->description, "1714724130");
  EXPECT_EQ(srv.document(doc)->creator_uuid, "u-op1");

  // A new version under the same name replaces the old one.
  std::string v2 = "hello again";
  json t2 = post("/v1/document/async-upload", json{{"folderUuid", folder}, {"size", v2.size()}, {"filename", "notes.txt"}}.dump()).json();
  ASSERT_EQ(http.put(t2["uploadUrl"], v2).status, 200);
  json listed = get("/v1/folder/" + folder + "/documents").json()["documents"];
  int copies = 0;
  for (auto& d : listed)
    if (d["name"] == "notes.txt") {
      ++copies;
      // The remaining entry must be the document of the second ticket. The uuid is what tells the
      // versions apart, as both texts are 11 bytes long.
      EXPECT_EQ(d["uuid"], t2["document"]["uuid"]);
      EXPECT_EQ(d["filesize"], v2.size());
    }
  EXPECT_EQ(copies, 1);
}

// Runs once for each of two final states, with a new server each time, to show that the state
// after processing comes from the options.
TEST(FakeProcessing, StateTurnsFinalAfterTheConfiguredPolls) {
  for (std::string final_state : {"PARSING_SUCCESS", "AVAILABLE"}) {
    Options o;
    // Plain HTTP, so the client below needs no CA file.
    o.tls = false;
    o.processing_polls = 2;
    o.final_state = final_state;
    Server srv(o);
    srv.seed_json(kSite);
    Curl http;
    std::vector<std::string> auth = {"Authorization: Bearer key-op1"};
    std::string folder = srv.folder_by_path("p-a", "/Plaene")->uuid;
    json t = http.post(srv.base_url() + "/v1/document/async-upload", auth,
                       json{{"folderUuid", folder}, {"size", 3}, {"filename", "a.dxf"}}.dump()).json();
    ASSERT_EQ(http.put(t["uploadUrl"], "abc").status, 200);
    std::vector<std::string> states;
    // Each status query counts as one poll, so the loop itself moves the state on: with two polls
    // configured, queries 1 and 2 answer PARSING, query 3 turns final and query 4 shows that it
    // stays so.
    for (int i = 0; i < 4; ++i)
      states.push_back(http.get(srv.base_url() + "/v1/document/" + t["document"]["uuid"].get<std::string>(), auth)
                           .json()["document"]["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"PARSING", "PARSING", final_state, final_state}));
  }
}

// Unlike the document upload, the parameters travel in the query and the ticket names no document.
// The test can therefore find the result only by folder and file name after the PUT.
TEST_F(FakeApi, ImageUploadTicketHasOnlyAnAddressAndThePutMakesTheDocument) {
  std::string folder = device_folder();
  // 8 + 100 = 108 bytes, the size announced in the query below.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x');
  std::string q = "/v1/image/async-upload?folderUuid=" + folder + "&size=" + std::to_string(png.size()) +
                  "&filename=" + http.escape("site photo.png") + "&contentType=application%2Foctet-stream";
  Reply ticket = post(q);
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  json t = ticket.json();
  EXPECT_FALSE(t.contains("document"));
  ASSERT_EQ(http.put(t["uploadUrl"], png).status, 200);
  // The blank was sent as %20 and must be decoded again in the stored name.
  auto d = srv.document_by_path("p-a", "/00 ZARVO-PILOT-DATA/op1_SN1", "site photo.png");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, png);
  // An image ends as AVAILABLE, where a document upload with the same options ends as
  // PARSING_SUCCESS.
  EXPECT_EQ(d->state, "AVAILABLE");
}

// The new folder takes path and depth from its parent: op1_SN1 has depth 2, so the child gets 3,
// and its folderPath is the parent's full path.
TEST_F(FakeApi, FolderCreationAddsAChildWithDerivedPath) {
  Reply r = post("/v1/folder?parentUuid=" + device_folder() + "&name=" + http.escape("Neu Ordner"));
  ASSERT_EQ(r.status, 200) << r.body;
  json f = r.json();
  EXPECT_EQ(f["name"], "Neu Ordner");
  EXPECT_EQ(f["folderPath"], "/00 ZARVO-PILOT-DATA/op1_SN1");
  EXPECT_EQ(f["depth"], 3);
  EXPECT_TRUE(srv.folder_by_path("p-a", "/00 ZARVO-PILOT-DATA/op1_SN1/Neu Ordner"));
  EXPECT_EQ(post("/v1/folder?parentUuid=missing&name=x").status, 404);
  // %2F decodes to a slash, which would split the name into two path levels. It is refused with
  // 400, as is a missing name, while an unknown parent gives 404.
  EXPECT_EQ(post("/v1/folder?parentUuid=" + device_folder() + "&name=a%2Fb").status, 400);
  EXPECT_EQ(post("/v1/folder?parentUuid=" + device_folder()).status, 400);
}

// Number and linecode together decide what counts as a repeat: a second 5 is refused, but number 0
// is taken once with Trench_12 and once more with Trench_13. The refusal must be JSON with
// errorCode and message, not a bare status.
TEST_F(FakeApi, RepeatedLogpointAnswers409WithJson) {
  std::string folder = srv.folder_by_path("p-a", "/00 ZARVO-PILOT-DATA/op1_SN1/Trench")->uuid;
  auto form = [&](const std::string& number, const std::string& linecode) {
    std::string f = "n=734.5&e=512.125&z=210.5&pointNumber=" + number + "&type=VEHICLE&code=K1&folderUuid=" +
                    folder + "&equipmentUuid=eq-1&timestampSeconds=0&projectUuid=p-a&allowRepostDeleted=False";
    // A point without a linecode leaves the field out instead of sending it empty.
    if (!linecode.empty()) f += "&linecode=" + linecode;
    return f;
  };
  std::vector<std::string> h = {"Content-Type: application/x-www-form-urlencoded", "Accept: */*"};
  struct Case {
    std::string number, linecode;
    long status;
  } cases[] = {
      {"5", "", 200}, {"5", "", 409}, {"6", "", 200},
      {"0", "Trench_12", 200}, {"0", "Trench_12", 409}, {"0", "Trench_13", 200},
  };
  for (auto& c : cases) {
    Reply r = post("/v1/logpoint", form(c.number, c.linecode), h);
    EXPECT_EQ(r.status, c.status) << c.number << " " << c.linecode;
    json j = r.json();
    if (c.status == 200) {
      EXPECT_EQ(j["status"], true);
    } else {
      EXPECT_EQ(j["errorCode"], 409);
      EXPECT_TRUE(j.contains("message"));
    }
  }
  auto points = srv.logpoints();
  // Four of the six posts were accepted, and only those are stored, in order of arrival: 5, 6,
  // then 0 with Trench_12 and 0 with Trench_13 at index 3.
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[0].field("n"), "734.5");
  EXPECT_EQ(points[0].fields[0].first, "n") << "fields are kept in the order sent";
  EXPECT_EQ(points[3].field("linecode"), "Trench_13");
  // A form with nothing but two coordinates is refused with 400.
  EXPECT_EQ(post("/v1/logpoint", "n=1&e=2", h).status, 400);
}

TEST_F(FakeApi, EquipmentIsCreatedListedAndTakesPositions) {
  json body = {{"name", "R10"}, {"vendor", "infrakit"}, {"type", "ROVER"}, {"identifier", "R10"},
               {"activeProjectUuid", "p-a"}, {"organizationUuid", "org-1"}};
  Reply created = post("/v1/equipment", body.dump(), {"Content-Type: application/json", "Accept: */*"});
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = created.json()["uuid"];
  json list = get("/v1/equipment/by-project/p-a").json();
  // Bagger1 from the seed comes first, so the new device is at index 1.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["name"], "R10");
  EXPECT_EQ(list[1]["type"], "ROVER");
  EXPECT_EQ(list[1]["organizationUuid"], "org-1");

  Reply pos = post("/v1/equipment/eq-1/position", "northing=734.5&easting=512.125",
                   {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(pos.status, 200);
  ASSERT_EQ(srv.positions().size(), 1u);
  EXPECT_EQ(srv.positions()[0].equipment_uuid, "eq-1");
  // Positions are kept as the text that was sent, so a change in number formatting on the client
  // side would show here.
  EXPECT_EQ(srv.positions()[0].northing, "734.5");
  EXPECT_EQ(srv.positions()[0].easting, "512.125");
  // The form is complete, so the 404 is due to the unknown device; in the next line a name alone
  // is too little to create one.
  EXPECT_EQ(post("/v1/equipment/unknown/position", "northing=1.0&easting=2.0").status, 404);
  EXPECT_EQ(post("/v1/equipment", json{{"name", "x"}}.dump()).status, 400);
}

// The journal is the tests' view of what really went over the wire, so each part of one request is
// compared with what was sent.
TEST_F(FakeApi, JournalRecordsWhatWasSent) {
  srv.clear_journal();
  // device_folder() asks the server object directly and leaves no entry, so exactly one request is
  // recorded.
  post("/v1/folder?parentUuid=" + device_folder() + "&name=J", "", {"X-Test: 1"});
  auto j = srv.journal();
  ASSERT_EQ(j.size(), 1u);
  // `endpoint` is the short form used to filter the journal, without the /kuura prefix and the
  // query; `path` keeps the prefix, and the query is stored apart.
  EXPECT_EQ(j[0].endpoint, "POST /v1/folder");
  EXPECT_EQ(j[0].method, "POST");
  EXPECT_EQ(j[0].path, "/kuura/v1/folder");
  EXPECT_EQ(j[0].query, "parentUuid=" + device_folder() + "&name=J");
  EXPECT_EQ(j[0].header("authorization"), "Bearer key-op1");
  EXPECT_EQ(j[0].header("X-Test"), "1");
  EXPECT_EQ(j[0].body_size, 0u);
  EXPECT_EQ(j[0].status, 200);
}

// Changes the model through direct calls on the server, as if another user had worked on the site,
// and checks that paths follow.
TEST_F(FakeApi, WebAppChangesShowInTheListings) {
  std::string folder = device_folder();
  std::string doc = srv.document_by_path("p-a", "/00 ZARVO-PILOT-DATA/op1_SN1", "Baustelle.loc")->uuid;
  srv.update_document(doc, "LOC v2 longer\n", "2024-06-01T10:00:00Z");
  json d = get("/v1/folder/" + folder + "/documents").json()["documents"][0];
  // "LOC v2 longer" has 13 characters, and the newline makes 14.
  EXPECT_EQ(d["filesize"], 14);
  EXPECT_EQ(d["timestamp"], "2024-06-01T10:00:00Z");

  std::string trench = srv.folder_by_path("p-a", "/00 ZARVO-PILOT-DATA/op1_SN1/Trench")->uuid;
  srv.move_document(doc, trench);
  EXPECT_EQ(srv.document(doc)->folder_path, "/00 ZARVO-PILOT-DATA/op1_SN1/Trench");
  // The uuid stays the same, but the paths derived from the name must change below the folder,
  // both for the document moved in and for the subfolder Plans.
  srv.rename_folder(trench, "Graben");
  EXPECT_EQ(srv.document(doc)->folder_path, "/00 ZARVO-PILOT-DATA/op1_SN1/Graben");
  EXPECT_EQ(srv.folder_by_path("p-a", "/00 ZARVO-PILOT-DATA/op1_SN1/Graben/Plans")->folder_path,
            "/00 ZARVO-PILOT-DATA/op1_SN1/Graben");

  // Deleting a folder takes its contents along: the document moved there earlier and the subfolder
  // are gone too, and the folder's uuid answers 404.
  srv.delete_folder(trench);
  EXPECT_FALSE(srv.document(doc));
  EXPECT_FALSE(srv.folder_by_path("p-a", "/00 ZARVO-PILOT-DATA/op1_SN1/Graben/Plans"));
  EXPECT_EQ(get("/v1/folder/" + trench + "/documents").status, 404);
}

// A seed is taken as a whole or not at all. This runs against an already seeded server, so a
// half-applied seed would show as a difference in the model.
TEST(FakeSeed, MalformedSeedIsRefusedAndChangesNothing) {
  Server srv(Options::plain_http());
  srv.seed_json(kSite);
  auto before = srv.model_json();
  struct Case {
    const char* seed;
    const char* message;
  } cases[] = {
      {"{not json", "not valid JSON"},
      {R"({"projects": [{"uuid": "p-x", "name": "X", "folders": ["/a/../b"]}]})", "not allowed"},
      {R"({"projects": [{"name": "Y", "documents": [{"name": "d", "size": -1}]}]})", "size"},
      {R"({"users": [{"username": "op1@example.com"}]})", "exists already"},
      {R"({"projekts": []})", "unknown seed member"},
  };
  for (auto& c : cases) {
    try {
      srv.seed_json(c.seed);
      ADD_FAILURE() << "accepted: " << c.seed;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Compared after each case. The bad folder path, for instance, sits inside an otherwise valid
    // project, which must not be left behind.
    EXPECT_EQ(srv.model_json(), before) << c.seed;
  }
}

TEST(FakeTls, CertificateHoldsForBothNamesAndOnlyWithTheTestCa) {
  // The default options serve TLS, unlike FakeSeed's plain_http().
  Server srv;
  ASSERT_FALSE(srv.ca_pem_path().empty());
  Curl trusted(srv.ca_pem_path());
  // The certificate has to cover the IP address as well as the host name, because curl checks it
  // against whichever of the two stands in the URL.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    Reply r = trusted.get("https://" + host + ":" + std::to_string(srv.port()) + "/kuura/v1");
    EXPECT_EQ(r.code, CURLE_OK) << host << ": " << r.error;
    EXPECT_EQ(r.status, 200) << host;
  }
  // Without a CA file curl falls back on its default trust, which does not include the test CA.
  // The handshake must fail, which shows that the successes above rest on the given file.
  Curl system_trust;
  EXPECT_EQ(system_trust.get(srv.base_url() + "/v1").code, CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
}  // namespace zarvo::fake
