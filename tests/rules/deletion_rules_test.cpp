// The deletion rule over the stored documents and the evidence of one pass, and the
// mass-deletion guard's limits, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "sync/remote_deletions.h"

namespace zarvo {
namespace {

// The deletion rule over typed entries: deleted only when the entry's folder, inside the
// device folder in use now, was listed in this pass without it.
TEST(DeletionRule, DeletedOnlyOnTheEvidenceOfThisPassListing) {
  const std::string dev = "/00 ZARVO-PILOT-DATA/op1_8XK2";
  DeletionEvidence ev;
  ev.project = "Site A";
  ev.device_path = dev;
  ev.listed_folders = {dev, dev + "/Trench", dev + "/Empty"};
  ev.listed_documents = {{dev, "here.txt"}, {dev + "/Trench", "a.txt"}};
  const struct {
    const char* what;
    StoredDocument stored;
    StoredFate fate;
  } cases[] = {
      {"still listed", {{dev + "/Trench", "a.txt"}, "Site A"}, StoredFate::Keep},
      {"gone from a listed folder", {{dev + "/Trench", "gone.txt"}, "Site A"}, StoredFate::Deleted},
      {"gone from the device folder itself", {{dev, "gone.txt"}, "Site A"}, StoredFate::Deleted},
      {"its folder was listed empty", {{dev + "/Empty", "x.txt"}, "Site A"}, StoredFate::Deleted},
      {"its folder was not listed", {{dev + "/Old", "o.txt"}, "Site A"}, StoredFate::FolderGone},
      {"another project", {{dev + "/Trench", "gone.txt"}, "Site B"}, StoredFate::Keep},
      {"another serial number", {{"/00 ZARVO-PILOT-DATA/op1_OLD1/Trench", "t.txt"}, "Site A"}, StoredFate::Keep},
      {"another user's device folder", {{"/00 ZARVO-PILOT-DATA/op2_8XK2", "t.txt"}, "Site A"}, StoredFate::Keep},
      {"a device folder whose name only starts alike", {{dev + "0/Trench", "t.txt"}, "Site A"}, StoredFate::Keep},
      {"outside the pilot data", {{"/Plaene", "p.pdf"}, "Site A"}, StoredFate::Keep},
  };
  std::vector<StoredDocument> stored;
  for (const auto& c : cases) stored.push_back(c.stored);
  const std::vector<StoredFate> fates = judge_stored_documents(stored, ev);
  ASSERT_EQ(fates.size(), stored.size());
  for (std::size_t i = 0; i < fates.size(); ++i)
    EXPECT_EQ(static_cast<int>(fates[i]), static_cast<int>(cases[i].fate)) << cases[i].what;

  // Nothing was listed under another device folder: with the serial changed, nothing of the
  // old one counts as deleted, and nothing of the new one either.
  DeletionEvidence other = ev;
  other.device_path = "/00 ZARVO-PILOT-DATA/op1_NEW9";
  for (const StoredFate f : judge_stored_documents(stored, other)) EXPECT_EQ(f, StoredFate::Keep);
}

TEST(DeletionRule, KeysAreComparedInNfc) {
  const Record nfd{{"folderPath", "/00 ZARVO-PILOT-DATA/op1_1/Su\u0308d"}, {"name", "Pla\u0308ne.txt"}};
  const Record nfc{{"folderPath", "/00 ZARVO-PILOT-DATA/op1_1/S\u00fcd"}, {"name", "Pl\u00e4ne.txt"}};
  EXPECT_EQ(document_key(nfd), document_key(nfc));
  const Record folder{{"folderPath", "/00 ZARVO-PILOT-DATA/op1_1"}, {"name", "Su\u0308d"}};
  EXPECT_EQ(listed_folder_path(folder), document_key(nfc).folder_path);
}

TEST(MassDeletionGuard, MoreThanTheShareOrTheNumberIsAMassDeletion) {
  const struct {
    std::size_t deletions, synced;
    MassDeletionLimits limits;
    bool mass;
  } cases[] = {
      {0, 0, {50, 100}, false},     {3, 6, {50, 100}, false},  {4, 6, {50, 100}, true},
      {1, 0, {50, 100}, true},      {100, 10000, {50, 100}, false}, {101, 10000, {50, 100}, true},
      {6, 6, {100, 100}, false},    {1, 1000, {0, 100}, true},  {1, 2, {50, 0}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_mass_deletion(c.deletions, c.synced, c.limits), c.mass)
        << c.deletions << " of " << c.synced << " at " << c.limits.percent << " %, max " << c.limits.max;
}

}  // namespace
}  // namespace zarvo
