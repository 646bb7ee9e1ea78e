// The typed records as the decisions read them, and the folder walk's matching (the lookup of
// one local folder segment, the known folders gone or renamed in the cloud, the local folder of
// a record), as tables over records that a listing could hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/http.h"
#include "client/records.h"
#include "sync/folder_walk.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Each record goes through document_of and then cloud_file, and a case without a wanted value
// expects http::BodyError. Required refuses a record that lacks its size or its time, while
// Lenient fills in 0 for the size, and an empty text with instant 0 for the time. Leniency covers
// absent values, not malformed ones: a name that is a number is refused there too.
TEST(Records, DocumentsAsTheDecisionsSeeThem) {
  struct Case {
    const char* name;
    ordered_json record;
    CloudFields fields;
    std::optional<rules::CloudFile> want;  // nothing: http::BodyError
  };
  const ordered_json whole = {{"uuid", "d1"},        {"name", "Plan.xml"}, {"folderPath", "/a"},
                              {"timestamp", "2026-03-01T10:00:00Z"}, {"filesize", 42},
                              {"creatorUuid", "u1"}};
  // The JSON library keeps 42 and 42.0 as different number types, so a reader that accepts
  // integers alone would refuse this record. Both spellings must come out as size 42.
  ordered_json float_size = whole;
  float_size["filesize"] = 42.0;
  ordered_json no_size = whole;
  no_size.erase("filesize");
  // There is no whole number of bytes in 41.5, so Required must refuse it instead of cutting it to
  // 41.
  ordered_json fractional = whole;
  fractional["filesize"] = 41.5;
  ordered_json no_time = whole;
  no_time.erase("timestamp");
  ordered_json number_name = whole;
  number_name["name"] = 7;
  const std::int64_t instant = 1772359200;  // 2026-03-01 10:00:00 UTC
  const std::vector<Case> cases = {
      {"every field", whole, CloudFields::Required, rules::CloudFile{"d1", "Plan.xml", "2026-03-01T10:00:00Z", instant, 42, "u1"}},
      {"a size written as a whole float", float_size, CloudFields::Required,
       rules::CloudFile{"d1", "Plan.xml", "2026-03-01T10:00:00Z", instant, 42, "u1"}},
      {"no size, required", no_size, CloudFields::Required, std::nullopt},
      {"a fractional size, required", fractional, CloudFields::Required, std::nullopt},
      {"no size, lenient", no_size, CloudFields::Lenient, rules::CloudFile{"d1", "Plan.xml", "2026-03-01T10:00:00Z", instant, 0, "u1"}},
      {"no time, required", no_time, CloudFields::Required, std::nullopt},
      {"no time, lenient", no_time, CloudFields::Lenient, rules::CloudFile{"d1", "Plan.xml", "", 0, 42, "u1"}},
      {"a name that is not text", number_name, CloudFields::Lenient, std::nullopt},
      {"not an object", ordered_json::array(), CloudFields::Lenient, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<rules::CloudFile> got;
    // Both calls stand inside the try, so it does not matter which of them refuses the record. An
    // exception of another type is not caught here and fails the test.
    try {
      got = cloud_file(document_of(c.record), c.fields);
    } catch (const http::BodyError&) {
    }
    // This has to be an ASSERT: the comparisons below dereference both optionals, and they may do
    // so once both are known to hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->uuid, c.want->uuid);
    EXPECT_EQ(got->name, c.want->name);
    EXPECT_EQ(got->timestamp, c.want->timestamp);
    EXPECT_EQ(got->instant, c.want->instant);
    EXPECT_EQ(got->size, c.want->size);
    EXPECT_EQ(got->creator, c.want->creator);
  }
}

// A folder needs uuid, name and folderPath as text and may lack its parent. An unusable record
// yields nothing, or is skipped in a list, instead of throwing as the documents above do.
TEST(Records, FoldersAndEquipmentTakeOnlyUsableRecords) {
  const auto f = folder_of({{"uuid", "f1"}, {"name", "Plaene"}, {"folderPath", "/00 P/op_SN1"}, {"parentFolderUuid", "f0"}});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path(), "/00 P/op_SN1/Plaene");
  EXPECT_EQ(f->parent, "f0");
  // An empty folderPath is a usable value, unlike a missing one, which is refused below. The
  // absent parentFolderUuid leaves parent without a value.
  const auto root = folder_of({{"uuid", "r"}, {"name", "root"}, {"folderPath", ""}});
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->parent);
  EXPECT_FALSE(folder_of({{"uuid", "f2"}, {"name", "x"}}));
  EXPECT_FALSE(folder_of({{"uuid", 3}, {"name", "x"}, {"folderPath", "/"}}));

  // Of the four elements two survive: e2 is dropped because its name is a number, and the bare
  // string because it is no record. R10 stays although it has no uuid and gets an empty one, so
  // code that uses a machine's uuid must expect that.
  const ordered_json list = ordered_json::parse(R"([
    {"uuid": "e1", "name": "Bagger1", "type": "EXCAVATOR"},
    {"uuid": "e2", "name": 5, "type": "ROVER"},
    "not a record",
    {"name": "R10"}
  ])");
  const std::vector<Equipment> machines = equipment_of(list);
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0].uuid, "e1");
  EXPECT_EQ(machines[0].type, "EXCAVATOR");
  EXPECT_EQ(machines[1].name, "R10");
  EXPECT_EQ(machines[1].uuid, "");
  EXPECT_TRUE(equipment_of(ordered_json::object()).empty());
}

// match_segment looks up one name directly below one parent path, first in the current listing and
// then in the known one. A hit in the second alone means that the cloud dropped the folder, and a
// miss in both means that the folder is new on the PC.
TEST(FolderMatching, EachSegmentIsFollowedRemovedOrCreated) {
  const std::string dev = "/00 ZARVO-PILOT-DATA/op_SN1";
  auto rec = [](const std::string& uuid, const std::string& name, const std::string& path) {
    return ordered_json{{"uuid", uuid}, {"name", name}, {"folderPath", path}};
  };
  // Plaene stands in both listings under different uuids, so getting c1 and not k1 proves which
  // listing was asked first. Achse has a different parent in each listing, which shows that the
  // parent path counts as well as the name.
  const Folders current = {rec("c1", "Plaene", dev), rec("c2", "S\u00fcd", dev), rec("c3", "Achse", dev + "/Plaene")};
  const Folders known = {rec("k1", "Plaene", dev), rec("k2", "Alt", dev), rec("k3", "Achse", dev + "/Alt")};
  struct Case {
    const char* name;
    std::string segment;
    std::string parent;
    SegmentMatch match;
    const char* uuid;  // of the record found
  };
  const std::vector<Case> cases = {
      {"in the cloud now (the cloud wins over the known listing)", "Plaene", dev, SegmentMatch::InCloud, "c1"},
      {"in the cloud under a decomposed name", "Su\u0308d", dev, SegmentMatch::InCloud, "c2"},
      {"below a followed folder", "Achse", dev + "/Plaene", SegmentMatch::InCloud, "c3"},
      {"only in the known listing: the cloud dropped it", "Alt", dev, SegmentMatch::DroppedByCloud, "k2"},
      {"known below a dropped folder", "Achse", dev + "/Alt", SegmentMatch::DroppedByCloud, "k3"},
      {"names are case-sensitive", "plaene", dev, SegmentMatch::NotInCloud, nullptr},
      {"the same name under another parent", "Achse", dev, SegmentMatch::NotInCloud, nullptr},
      {"new on the PC", "Neu", dev, SegmentMatch::NotInCloud, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SegmentLookup got = match_segment(current, known, c.segment, c.parent);
    EXPECT_EQ(got.match, c.match);
    if (c.uuid) {
      // The lookup hands out a pointer, null for NotInCloud, so it has to be checked before the
      // next line dereferences it.
      ASSERT_NE(got.folder, nullptr);
      EXPECT_EQ((*got.folder)["uuid"], c.uuid);
    } else {
      EXPECT_EQ(got.folder, nullptr);
    }
  }
}

// Which known folders are gone from the cloud, and which were renamed

TEST(GoneFolders, GoneRenamedOrStillThereByNameParentPathAndUuid) {
  const std::string dev = "/00 ZARVO-PILOT-DATA/op1_1";
  auto rec = [](const std::string& uuid, const std::string& path, const std::string& name) {
    return Record{{"uuid", uuid}, {"name", name}, {"folderPath", path}, {"depth", 3}};
  };
  // The result is expected in the order of this list, which is why the checks below can use fixed
  // indexes.
  const Folders known = {
      rec("u1", dev, "Trench"),                           // still there
      rec("u2", dev, "Old"),                              // gone
      rec("u3", dev, "Plans"),                            // renamed to Pläne
      rec("u4", dev + "/Trench", "Rev"),                  // moved below Plans
      rec("u5", dev, "Su\u0308d"),                        // listed now in NFC: the same folder
      rec("u6", "/00 ZARVO-PILOT-DATA/op1_2", "Other"),   // another device folder: never gone
  };
  // Folders are matched by path first and by uuid second. Trench is found by its path, and Süd too
  // although its uuid went from u5 to u9. Plans and Rev are missing at their old paths, but u3 and
  // u4 turn up elsewhere, so they count as renamed; a move to another parent is reported the same
  // way.
  const Folders current = {rec("u1", dev, "Trench"), rec("u3", dev, "Pl\u00e4ne"), rec("u4", dev + "/Plans", "Rev"),
                           rec("u9", dev, "S\u00fcd")};
  const std::vector<GoneFolder> gone = gone_folders(known, current, dev);
  // Six known folders less Trench and Süd, which are still there, and less the one of the other
  // device folder leave three: u2, u3 and u4.
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_EQ(gone[0].known["uuid"], "u2");
  EXPECT_FALSE(gone[0].renamed_to);
  EXPECT_EQ(gone[1].known["uuid"], "u3");
  ASSERT_TRUE(gone[1].renamed_to);
  EXPECT_EQ((*gone[1].renamed_to)["name"], "Pl\u00e4ne");
  EXPECT_EQ(gone[2].known["uuid"], "u4");
  ASSERT_TRUE(gone[2].renamed_to);
  EXPECT_EQ((*gone[2].renamed_to)["folderPath"], dev + "/Plans");

  const fs::path project = "/p";
  // The part of folderPath below the device folder, here Trench, and then the record's name are
  // appended to the project folder, which gives /p/Trench/Rev.
  EXPECT_EQ(local_folder_in_device_tree(rec("x", dev + "/Trench", "Rev"), dev, project), project / "Trench" / "Rev");
  EXPECT_EQ(local_folder_in_device_tree(rec("x", dev, "Trench"), dev, project), project / "Trench");
  // Sharing the first characters is not enough: the device folder must end at a segment border, or
  // the folder of another device would land in this project.
  EXPECT_FALSE(local_folder_in_device_tree(rec("x", dev + "0", "Trench"), dev, project));
  // A parent segment would lead out of the project folder, so such a record has no local folder at
  // all.
  EXPECT_FALSE(local_folder_in_device_tree(rec("x", dev + "/..", "Trench"), dev, project));
  EXPECT_FALSE(local_folder_in_device_tree(rec("x", dev, std::string(300, 'L')), dev, project));
}

}  // namespace
}  // namespace zarvo
