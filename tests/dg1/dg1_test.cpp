// DG1 conversion with the stand-in converter: which files are converted, how the converter is
// started, what its exit tells, and a converter that hangs.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "sync/backup.h"
#include "sync/dg1landxml.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::spit;

// The converter's installed name, as the failure lines name it.
#ifdef _WIN32
const std::string kInstalledAs = "convert\\ZarvoConvertLandxmlDg1.exe";
// Failure lines name the program by its bare file name and, separately, by its path below the
// working folder, so the expected texts need both forms.
const std::string kProgramName = "ZarvoConvertLandxmlDg1.exe";
#else
const std::string kInstalledAs = "convert/ZarvoConvertLandxmlDg1";
const std::string kProgramName = "ZarvoConvertLandxmlDg1";
#endif

// Empty parts between two separators are kept, but a trailing separator adds none: "a,,b" gives
// three parts, "a," gives one, and an empty string gives an empty list.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, sep);) out.push_back(part);
  return out;
}

class Dg1 : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.workdir = work.path();
    converter_log = work.path() / "converter.log";
    setenv("ZARVO_FAKE_CONVERTER_LOG", converter_log.string().c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, not to the fixture, so a variable left set
    // here would change how the converter behaves in the next test.
    for (const char* v : {"ZARVO_FAKE_CONVERTER_LOG", "ZARVO_FAKE_CONVERTER_EXIT", "ZARVO_FAKE_CONVERTER_HANG",
                          "ZARVO_FAKE_CONVERTER_NO_OUTPUT", "ZARVO_FAKE_CONVERTER_NO_OUTPUT_FOR"})
      unsetenv(v);
  }

  void install_converter() {
    const fs::path to = work.path() / kConverterProgram;
    fs::create_directories(to.parent_path());
    fs::copy_file(ZARVO_FAKE_CONVERTER, to, fs::copy_options::overwrite_existing);
  }

  // A file of the project folder "Site A" and its path segment list.
  PathSegments site_file(const std::string& relative, const std::string& bytes = "DG1 data") {
    const fs::path project = data.path() / "current" / "Baustelle" / "Site A";
    spit(project / relative, bytes);
    // The list starts with the parent of the data folder and the data folder's own name as two
    // separate segments, the same shape that the NameParts cases spell out by hand.
    PathSegments s = {data.path().parent_path().string(), data.path().filename().string(), "current", "Baustelle",
                      "Site A"};
    // Iterating a path yields one element per component, so "Models/Road.dg1" adds two segments to
    // the five above and the list has seven.
    for (const auto& part : fs::path(relative)) s.push_back(part.string());
    return s;
  }
  // With the system's own separator, as the agent names the file in its log lines.
  fs::path site(const std::string& relative) {
    return data.path() / "current" / "Baustelle" / "Site A" / fs::path(relative).make_preferred();
  }

  // One line per converter run: pid, current folder, argv...
  std::vector<std::vector<std::string>> runs() {
    std::vector<std::vector<std::string>> out;
    std::stringstream ss(slurp(converter_log));
    // A run that received the DG1 path as one argument gives four fields: pid, folder, program and
    // path. A path broken up at its spaces would give more.
    for (std::string line; std::getline(ss, line);) out.push_back(split(line, '\t'));
    return out;
  }

  std::vector<std::string> lines_with(const std::string& prefix) {
    std::vector<std::string> out;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test and
    // a level word further along in a message does not count.
    for (auto& l : log.lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  // Runs `act` on a thread of its own once the first converter run has started (the
  // stand-in logs a run before it sleeps).
  void during_first_run(std::function<void()> act) {
    // The thread must be joined before the fixture goes away, because destroying a std::thread
    // that is still joinable ends the process. `act` is copied into the thread, so the caller's
    // function may go out of scope.
    watcher = std::thread([this, act] {
      // The wait is bounded at 1000 rounds of 5 ms, about five seconds. After that `act` runs even
      // if no converter has started, so a failed launch cannot hang the test.
      for (int i = 0; i < 1000 && runs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      act();
    });
  }

  test::LogCapture log;
  test::TempDir work;
  test::TempDir data;
  fs::path converter_log;
  std::thread watcher;
  Settings settings;
};

TEST_F(Dg1, ConvertsOnlyCandidatesWithoutTargetAndMovesTheOutputBesideThem) {
  install_converter();
  // The upper-case extension shows that candidates are recognised whatever the case of ".DG1".
  const auto road = site_file("Models/Road.DG1");
  const auto kept = site_file("Models/Kept.dg1");
  spit(site("Models/Kept.xml"), "old LandXML");
  const auto in_dxf_folder = site_file("Terrain_dxf/Hill.dg1");
  const auto not_dg1 = site_file("Models/Road.dg1.bak");
  // Spaces, a semicolon and quotes would break the name apart if it passed through a command line
  // without proper quoting.
  const auto spaced = site_file("Models/Plan B; final \"v2\".dg1");

  functions::convertDG1toXML(settings, {road, kept, in_dxf_folder, not_dg1, spaced});

  // Road and the oddly named file are converted; the output is moved, not copied.
  EXPECT_NE(slurp(site("Models/Road.xml")).find("<LandXML"), std::string::npos);
  EXPECT_NE(slurp(site("Models/Plan B; final \"v2\".xml")).find("Plan B; final &quot;v2&quot;"), std::string::npos);
  EXPECT_FALSE(fs::exists(work.path() / "Road.xml"));
  EXPECT_FALSE(fs::exists(work.path() / "Plan B; final \"v2\".xml"));
  // A DG1 with its XML beside it, one in a "_dxf" folder and a non-DG1 are left alone.
  EXPECT_EQ(slurp(site("Models/Kept.xml")), "old LandXML");
  EXPECT_FALSE(fs::exists(site("Terrain_dxf/Hill.xml")));
  // Cutting only the last extension from "Road.dg1.bak" leaves "Road.dg1", so this is the name its
  // output would have had.
  EXPECT_FALSE(fs::exists(site("Models/Road.dg1.xml")));

  // Two runs, each in the working folder with the relative program and the DG1 path as one
  // argument, whatever it holds.
  const auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(r[i].size(), 4u);
    // The temporary folder may be reached through a symbolic link while a process reports its
    // resolved folder, hence the canonical path on the expected side.
    EXPECT_EQ(fs::path(r[i][1]), fs::canonical(work.path()));
    EXPECT_EQ(r[i][2], kConverterProgram);
  }
  EXPECT_EQ(r[0][3], site("Models/Road.DG1").string());
  EXPECT_EQ(r[1][3], site("Models/Plan B; final \"v2\".dg1").string());

  const std::string road_path = site("Models/Road.DG1").string();
  EXPECT_TRUE(log.contains("INFO - DG1 Converter started for: " + road_path));
  EXPECT_TRUE(log.contains("INFO - DG1 Converter completed successfully for: " + road_path));
  EXPECT_TRUE(lines_with("ERROR").empty());
  for (const auto& l : log.messages()) EXPECT_EQ(l.find("Hill"), std::string::npos) << "a _dxf folder is silent: " << l;

  // Converted files count as done: the next pass starts no converter.
  functions::convertDG1toXML(settings, {road, kept, spaced});
  // The log gathers the runs of both passes, so a count that is still two means the second pass
  // added none.
  EXPECT_EQ(runs().size(), 2u);
}

// The converter as it is installed on each system (on Windows with its ".exe"): found by the
// check before the start, and run.
TEST_F(Dg1, TheConverterIsFoundUnderItsInstalledName) {
  // The path is built from the literal installed name instead of kConverterProgram, so a change to
  // that constant alone makes this test fail.
  const fs::path to = work.path() / fs::path(kInstalledAs).make_preferred();
  fs::create_directories(to.parent_path());
  fs::copy_file(ZARVO_FAKE_CONVERTER, to);
  const auto road = site_file("Models/Road.dg1");

  functions::convertDG1toXML(settings, {road});

  // The streamed part is evaluated only when the expectation fails, and then the list has at least
  // one entry, so front() is never called on an empty list.
  EXPECT_TRUE(lines_with("ERROR").empty()) << lines_with("ERROR").front();
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(site("Models/Road.xml")));
}

// A "_dxf" folder is filtered out silently before any launch, whereas "_dxf" in the file name gets
// as far as the launch, which logs the skip and starts nothing.
TEST_F(Dg1, DxfInTheFileNameIsSkippedByTheLaunchWithItsLine) {
  install_converter();
  const auto file = site_file("Models/Road_dxf.dg1");

  functions::convertDG1toXML(settings, {file});

  EXPECT_TRUE(log.contains("INFO - Skipping file " + site("Models/Road_dxf.dg1").string() + " as it contains '_dxf'"));
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(fs::exists(site("Models/Road_dxf.xml")));
}

TEST_F(Dg1, MissingConverterGivesOneErrorPerFileAndPass) {
  const auto a = site_file("Models/A.dg1");
  const auto b = site_file("B.DG1");

  functions::convertDG1toXML(settings, {a, b});
  functions::convertDG1toXML(settings, {a, b});

  // The message gives the converter's path relative to the working folder, not the full path.
  const std::string tail = ". Check the 'convert' folder and its contents within " + kProgramName +
                           " program. Error: Conversion executable not found at: " + kInstalledAs;
  const auto errors = lines_with("ERROR");
  // Two files in two passes make four errors: a failure is not remembered, and the first file's
  // failure does not keep the second from being tried.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "ERROR - DG1 Converter failed for " + site("Models/A.dg1").string() + tail);
  EXPECT_EQ(errors[1], "ERROR - DG1 Converter failed for " + site("B.DG1").string() + tail);
  EXPECT_EQ(errors[2], errors[0]);
  EXPECT_EQ(errors[3], errors[1]);
}

TEST_F(Dg1, NonZeroExitIsAWarningAndMovesNothing) {
  install_converter();
  setenv("ZARVO_FAKE_CONVERTER_EXIT", "3", 1);
  // With a file of the output's name already waiting, the test also shows that a failed run does
  // not pass off an older result as its own.
  spit(work.path() / "Road.xml", "left by an earlier run");
  const auto road = site_file("Models/Road.dg1");

  functions::convertDG1toXML(settings, {road});

  EXPECT_TRUE(log.contains("WARNING - DG1 Converter returned non-zero exit code 3 for: " + site("Models/Road.dg1").string()));
  EXPECT_FALSE(fs::exists(site("Models/Road.xml")));
  EXPECT_EQ(slurp(work.path() / "Road.xml"), "left by an earlier run");
}

TEST_F(Dg1, ConverterPastTheBoundIsKilledAndCountsAsFailed) {
  install_converter();
  // The hang is far longer than the one-second bound set below, so the call can return early only
  // if the converter is stopped.
  setenv("ZARVO_FAKE_CONVERTER_HANG", "120", 1);
  settings.converter_timeout = 1;
  const auto road = site_file("Models/Road.dg1");

  // This calls the single-file function directly, since its return value tells whether that one
  // file was converted.
  EXPECT_FALSE(dg1landxml::convertDG1toXML(settings, road));

  const auto errors = lines_with("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "ERROR - DG1 Converter failed for " + site("Models/Road.dg1").string() +
                           ". Check the 'convert' folder and its contents within " + kProgramName +
                           " program. Error: the converter did not finish within 1 seconds and was stopped");
  // The converter is gone (killed and reaped), not left running behind the agent.
  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  const long pid = std::stol(r[0][0]);
#ifdef _WIN32
  // A process that has ended keeps no handle open to it once it is reaped: it cannot be
  // opened, or it has an exit code.
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  DWORD code = STILL_ACTIVE;
  if (h) {
    ::GetExitCodeProcess(h, &code);
    ::CloseHandle(h);
  }
  EXPECT_NE(code, STILL_ACTIVE);
#else
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists as a zombie, so ESRCH proves that it was reaped as well.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
#endif
}

TEST_F(Dg1, AnOutputThatCannotBeTakenFailsThatFileAloneAndThePassGoesOn) {
  struct Case {
    std::string about;
    // Called once the folders have been cleared for the case, so that what it puts there survives
    // until the run.
    std::function<void()> arrange;
    std::string error;  // what follows "Error: " in the one ERROR line
    std::string left;   // the start of what the working folder holds as Road.xml afterwards, "" for nothing
  };
  const std::vector<Case> cases = {
      {"success without output", [] { setenv("ZARVO_FAKE_CONVERTER_NO_OUTPUT_FOR", "Road.dg1", 1); },
       "the converter reported success but wrote no output Road.xml", ""},
      {"a leftover of an earlier run is not this run's output",
       [this] {
         setenv("ZARVO_FAKE_CONVERTER_NO_OUTPUT_FOR", "Road.dg1", 1);
         spit(work.path() / "Road.xml", "left by an earlier run");
       },
       "the converter reported success but did not write its output Road.xml (the file there is left from an earlier "
       "run)",
       "left by an earlier run"},
      {"a folder took the target's name while the converter ran",
       [this] {
         // The pause keeps the first run going long enough for the watcher, which polls every 5
         // ms, to create the folder before the output is moved.
         setenv("ZARVO_FAKE_CONVERTER_HANG", "0.5", 1);
         // The extra level "inside" makes Road.xml itself a folder, and one that is not empty.
         during_first_run([this] { fs::create_directories(site("Models/Road.xml/inside")); });
       },
       "the target " + site("Models/Road.xml").string() + " appeared meanwhile and is not a file", "<?xml"},
  };
  install_converter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    // A new capture for each case keeps the errors of earlier cases out of the count, which is why
    // the lines are read from it and not through lines_with().
    test::LogCapture fresh;
    fs::remove_all(site("Models"));
    fs::remove(work.path() / "Road.xml");
    // Without this, the runs of the previous case would still be in the log and during_first_run()
    // would act at once, before this case's converter has started.
    fs::remove(converter_log);
    const auto road = site_file("Models/Road.dg1");
    const auto other = site_file("Models/Other.dg1");
    c.arrange();

    EXPECT_NO_THROW(functions::convertDG1toXML(settings, {road, other}));
    // Only the last case starts the watcher, and join() on a thread that is not joinable throws.
    if (watcher.joinable()) watcher.join();
    for (const char* v : {"ZARVO_FAKE_CONVERTER_HANG", "ZARVO_FAKE_CONVERTER_NO_OUTPUT_FOR"}) unsetenv(v);

    std::vector<std::string> errors;
    for (const auto& l : fresh.lines())
      if (l.rfind("ERROR", 0) == 0) errors.push_back(l);
    EXPECT_EQ(errors, std::vector<std::string>{"ERROR - DG1 Converter failed for " + site("Models/Road.dg1").string() +
                                               ". Check the 'convert' folder and its contents within " +
                                               kProgramName + " program. Error: " + c.error});
    EXPECT_EQ(slurp(site("Models/Road.dg1")), "DG1 data");
    // Asks for a regular file instead of mere existence, because in the last case a folder of that
    // name is there.
    EXPECT_FALSE(fs::is_regular_file(site("Models/Road.xml")));
    // A leftover, or an output that could not be placed, stays in the working folder.
    const fs::path output = work.path() / "Road.xml";
    if (c.left.empty())
      EXPECT_FALSE(fs::exists(output));
    else
      EXPECT_EQ(slurp(output).rfind(c.left, 0), 0u);
    // The next file of the pass is converted.
    EXPECT_NE(slurp(site("Models/Other.xml")).find("<LandXML"), std::string::npos);
  }
}

TEST_F(Dg1, ATargetThatAppearedMeanwhileIsKeptInTheBackupBeforeItIsReplaced) {
  install_converter();
  setenv("ZARVO_FAKE_CONVERTER_HANG", "0.5", 1);
  const auto road = site_file("Models/Road.dg1");
  during_first_run([this] { spit(site("Models/Road.xml"), "written by hand meanwhile"); });

  functions::convertDG1toXML(settings, {road});
  // Joining first makes sure that the handwritten file was put in place before the results are
  // read.
  watcher.join();

  EXPECT_NE(slurp(site("Models/Road.xml")).find("<LandXML"), std::string::npos);
  std::vector<std::string> kept;
  // Copies lie in subfolders of the backup area, so the search is recursive. The area's own index
  // is left out because it is no kept file.
  for (const auto& e : fs::recursive_directory_iterator(work.path() / "backup"))
    if (e.is_regular_file() && e.path().filename() != kBackupIndexName) kept.push_back(slurp(e.path()));
  EXPECT_EQ(kept, std::vector<std::string>{"written by hand meanwhile"});
  EXPECT_TRUE(lines_with("ERROR").empty());
}

TEST(ConverterOutput, WhatARunThatReportedSuccessLeft) {
  const auto t0 = fs::file_time_type::clock::now();
  const ConverterOutput none;
  const ConverterOutput file{true, true, 120, t0};
  // Same size as `file` and only one second newer, so the verdict Take for this pair rests on the
  // time alone.
  const ConverterOutput rewritten{true, true, 120, t0 + std::chrono::seconds(1)};
  const ConverterOutput folder{true, false, 0, {}};
  struct Case {
    ConverterOutput before, after;
    OutputVerdict verdict;
  };
  // An unchanged file is a leftover, but an unchanged folder is still NotAFile: being a folder
  // outweighs being unchanged.
  const std::vector<Case> cases = {
      {none, file, OutputVerdict::Take},          {file, rewritten, OutputVerdict::Take},
      {none, none, OutputVerdict::Missing},       {file, none, OutputVerdict::Missing},
      {file, file, OutputVerdict::Leftover},      {none, folder, OutputVerdict::NotAFile},
      {folder, folder, OutputVerdict::NotAFile},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(judge_converter_output(cases[i].before, cases[i].after), cases[i].verdict) << "case " << i;
}

TEST_F(Dg1, LaunchFailuresAreLoggedNotThrown) {
  install_converter();
  EXPECT_FALSE(dg1landxml::convertDG1toXML(settings, {}));
  PathSegments gone = site_file("Models/Gone.dg1");
  // The file is made and then removed, which leaves valid segments and an existing folder, so only
  // the missing input can be the cause of the failure.
  fs::remove(site("Models/Gone.dg1"));
  EXPECT_FALSE(dg1landxml::convertDG1toXML(settings, gone));

  const auto errors = lines_with("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "ERROR - DG1 Converter failed for unknown file. Check the 'convert' folder and its contents "
                       "within " + kProgramName + " program. Error: Arguments must be a non-empty list of path segments");
  EXPECT_NE(errors[1].find("Error: Input file not found: " + site("Models/Gone.dg1").string()), std::string::npos);
  // Both failures are found before the launch: the converter is installed, yet it was not started.
  EXPECT_TRUE(runs().empty());
}

TEST(Dg1Source, NameParts) {
  struct Case {
    PathSegments segments;
    std::string base, extension;
    bool candidate;
  };
  // Only the last dot starts the extension, and a name that is nothing but ".dg1" has none, as
  // with std::filesystem. The folder check is case-sensitive, unlike the one for the extension:
  // "Terrain_dxf" rules a file out, "Terrain_DXF" does not.
  const std::vector<Case> cases = {
      {{"/d", "zarvo-pilot-data", "current", "Baustelle", "S", "Models", "Road.DG1"}, "Road", ".DG1", true},
      {{"/d", "zarvo-pilot-data", "current", "Baustelle", "S", "Models", "Road.tar.dg1"}, "Road.tar", ".dg1", true},
      {{"/d", "zarvo-pilot-data", "current", "Baustelle", "S", "Models", ".dg1"}, ".dg1", "", false},
      {{"/d", "zarvo-pilot-data", "current", "Baustelle", "S", "Models", "Road"}, "Road", "", false},
      {{"/d", "zarvo-pilot-data", "current", "Baustelle", "S", "Terrain_dxf", "Road.dg1"}, "Road", ".dg1", false},
      {{"/d", "zarvo-pilot-data", "current", "Baustelle", "S", "Terrain_DXF", "Road.dg1"}, "Road", ".dg1", true},
  };
  for (const auto& c : cases) {
    const Dg1Source s = dg1_source(c.segments);
    EXPECT_EQ(s.base, c.base) << c.segments.back();
    EXPECT_EQ(s.extension, c.extension) << c.segments.back();
    // Each case has seven segments, so index 5 is the folder that holds the file.
    EXPECT_EQ(s.candidate, c.candidate) << c.segments[5] << "/" << c.segments.back();
  }
  // A drive without separator gets one: "C:" + "\" (the native one here) + the folders.
  const Dg1Source drive = dg1_source({"C:", "zarvo-pilot-data", "Road.dg1"});
  // On Windows, joining "C:" and a name directly gives "C:name", which is relative to the drive's
  // current folder. The separator makes the path start at the root of the drive.
  EXPECT_EQ(drive.folder, fs::path(std::string("C:") + static_cast<char>(fs::path::preferred_separator)) / "zarvo-pilot-data");
}

}  // namespace
}  // namespace zarvo
