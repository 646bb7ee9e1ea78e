// The long form of Windows paths (a plain text rule, checked on every system), and a file at a
// path far beyond 260 characters through the platform layer: written, listed, timed, renamed,
// replaced and removed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/long_path.h"
#include "platform/replace_file.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;

TEST(LongForm, WindowsPathsTakeTheirLongForm) {
  struct Case {
    const wchar_t* path;
    const wchar_t* base;
    const wchar_t* expected;
  };
  const Case cases[] = {
      // drive paths
      {L"C:\\zarvo-pilot-data\\current", L"", L"\\\\?\\C:\\zarvo-pilot-data\\current"},
      {L"C:\\", L"", L"\\\\?\\C:\\"},
      {L"c:\\a", L"", L"\\\\?\\c:\\a"},
      // forward slashes, repeated and trailing separators
      {L"C:/data/current/Baustelle", L"", L"\\\\?\\C:\\data\\current\\Baustelle"},
      {L"C:\\data\\\\current//x\\", L"", L"\\\\?\\C:\\data\\current\\x"},
      // "." and ".." are resolved here: the long form takes them as plain names
      {L"C:\\data\\.\\current\\..\\Baustelle", L"", L"\\\\?\\C:\\data\\Baustelle"},
      {L"C:\\..\\..\\a", L"", L"\\\\?\\C:\\a"},
      {L"C:\\a\\..", L"", L"\\\\?\\C:\\"},
      // names keep trailing dots and blanks and what else they hold
      {L"C:\\Achse.\\Plan \\..x", L"", L"\\\\?\\C:\\Achse.\\Plan \\..x"},
      // UNC
      {L"\\\\server\\share\\data\\x", L"", L"\\\\?\\UNC\\server\\share\\data\\x"},
      {L"//server/share/data/", L"", L"\\\\?\\UNC\\server\\share\\data"},
      {L"\\\\server\\share\\..\\..\\x", L"", L"\\\\?\\UNC\\server\\share\\x"},
      {L"\\\\server\\share", L"", L"\\\\?\\UNC\\server\\share\\"},
      // already in a long or device form: as it stands
      {L"\\\\?\\C:\\a\\..\\b", L"", L"\\\\?\\C:\\a\\..\\b"},
      {L"\\\\?\\UNC\\server\\share\\x", L"", L"\\\\?\\UNC\\server\\share\\x"},
      {L"\\\\.\\COM1", L"", L"\\\\.\\COM1"},
      // relative paths, against the base
      {L"data\\x", L"C:\\work", L"\\\\?\\C:\\work\\data\\x"},
      {L"..\\data", L"C:\\work\\sub", L"\\\\?\\C:\\work\\data"},
      {L".", L"C:\\work\\", L"\\\\?\\C:\\work"},
      {L"data", L"\\\\?\\C:\\work", L"\\\\?\\C:\\work\\data"},
      {L"data", L"\\\\server\\share\\work", L"\\\\?\\UNC\\server\\share\\work\\data"},
      {L"data", L"\\\\?\\UNC\\server\\share\\work", L"\\\\?\\UNC\\server\\share\\work\\data"},
      {L"\\data", L"D:\\work", L"\\\\?\\D:\\data"},
      {L"\\data", L"\\\\server\\share\\work", L"\\\\?\\UNC\\server\\share\\data"},
      {L"C:data", L"c:\\work", L"\\\\?\\c:\\work\\data"},
      {L"D:data", L"C:\\work", L"\\\\?\\D:\\data"},
      // nothing to resolve against: left as written; empty stays empty
      {L"data\\x", L"", L"data\\x"},
      {L"", L"C:\\work", L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows_long_form(c.path, c.base), std::wstring(c.expected))
        << fs::path(c.path).string() << " against " << fs::path(c.base).string();
}

TEST(LongForm, PlainFormUndoesThePrefixOnly) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"\\\\?\\C:\\data\\x", L"C:\\data\\x"},
      {L"\\\\?\\UNC\\server\\share\\x", L"\\\\server\\share\\x"},
      {L"C:\\data", L"C:\\data"},
      {L"\\\\.\\COM1", L"\\\\.\\COM1"},
      {L"\\\\?\\Volume{1}\\x", L"\\\\?\\Volume{1}\\x"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(windows_plain_form(path), std::wstring(expected)) << fs::path(path).string();
    EXPECT_EQ(windows_plain_form(windows_long_form(expected, L"")), std::wstring(expected)) << fs::path(path).string();
  }
}

// A folder about 400 characters deep below the temporary folder, made and removed through the
// platform layer only (the C runtime's own calls stop at 260 characters on Windows).
class LongPath : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = fs::temp_directory_path() / ("zarvo-long-" + std::to_string(std::random_device{}()));
    deep_ = top_;
    for (char c = 'a'; deep_.native().size() < 400; ++c) deep_ /= std::string(40, c) + " \xC3\xA4";
    Env::system().create_folders(deep_);
  }
  void TearDown() override {
    std::error_code ec;
    remove_tree(top_, ec);
  }
  fs::path top_, deep_;
};

std::vector<std::string> names(const std::vector<FolderEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path.filename().string() + (e.kind == FolderEntry::Kind::folder ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LongPath, AFileFarBeyond260CharactersWorksThroughThePlatformLayer) {
  ASSERT_GT(deep_.native().size(), 300u);
  Env& env = Env::system();
  const fs::path file = deep_ / "plan.xml";
  replace_file(file, "first", 0644, env);
  replace_file(file, "second", 0644, env);  // over the file that is there
  EXPECT_EQ(read_file(file, env), "second");

  env.create_folders(deep_ / "sub");
  std::error_code ec;
  EXPECT_EQ(names(list_folder(deep_, ec)), (std::vector<std::string>{"plan.xml", "sub/"}));
  EXPECT_FALSE(ec) << ec.message();

  set_file_times(file, 1709208001);
  EXPECT_EQ(modification_seconds(file), 1709208001);

  const fs::path moved = deep_ / "sub" / "moved.xml";
  env.rename(file, moved);
  auto in = open_for_reading(moved);
  std::string text;
  ASSERT_TRUE(*in >> text);
  EXPECT_EQ(text, "second");
  in.reset();
  copy_file_over(moved, file);
  EXPECT_EQ(read_file(file, env), "second");

  // The whole tree below the top, in order, each folder before what it holds.
  const std::vector<FolderEntry> tree = list_tree(top_, ec);
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(tree.back().path.filename(), "moved.xml");
  EXPECT_EQ(std::count_if(tree.begin(), tree.end(), [](const FolderEntry& e) { return e.kind == FolderEntry::Kind::file; }), 2);

  EXPECT_EQ(remove_tree(deep_ / "sub", ec), 2u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(names(list_folder(deep_, ec)), (std::vector<std::string>{"plan.xml"}));
  env.remove(file);
  EXPECT_TRUE(list_folder(deep_, ec).empty());
  EXPECT_FALSE(ec);
}

TEST_F(LongPath, AFolderThatCannotBeListedSaysSoAndListsNothingElse) {
  replace_file(deep_ / "file", "x", 0644, Env::system());
  for (const fs::path& p : {deep_ / "missing", deep_ / "file", top_ / "missing" / "deeper"}) {
    std::error_code ec;
    const auto entries = list_folder(p, ec);
    EXPECT_TRUE(ec) << p;
    EXPECT_TRUE(entries.empty()) << p;
  }
  std::error_code ec;
  EXPECT_EQ(remove_tree(deep_ / "missing", ec), 0u);
  EXPECT_FALSE(ec) << "a missing path is no failure";
}

}  // namespace
}  // namespace zarvo
