// Reading the machine-control software's settings files and choosing the active project,
// software and machine. Files only: no service.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/user_config.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "sync/active_project.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::user_config;

// Builds a wall-clock time in whole seconds with no time zone, through local_days, so an expected
// value never shifts with the zone of the PC running the tests. The parts are added up unchecked:
// an hour of 24 would roll into the next day instead of failing, so pass only real times.
SiteTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Each TEST_F gets a new fixture object, so the folder and the log capture are not shared between
// tests. Within one test they live on through the whole case loop, which is why the loops below
// either rewrite a file or open a folder of their own.
class MachineFiles : public ::testing::Test {
 protected:
  // Writes the text below the test's folder and returns the full path, ready to pass to the
  // reader. Case loops use the same name again and again, so each case relies on its text
  // replacing the one before.
  fs::path file(const std::string& name, const std::string& text) {
    fs::path p = dir.path() / name;
    fs::create_directories(p.parent_path());
    test::spit(p, text);
    return p;
  }
  test::LogCapture log;
  test::TempDir dir;
};

// The two programs' UserConfig.xml below `root` (GEO, NAVI), each written when it has a text.
std::pair<fs::path, fs::path> lay_out_user_configs(const fs::path& root, const std::optional<std::string>& geo_text,
                                                   const std::optional<std::string>& navi_text) {
  // Both paths are built and returned even when nothing is written there, so a test can hand the
  // path of a missing file to the code it checks.
  const fs::path geo = root / "ZARVO-Geo" / "UserConfig.xml";
  const fs::path navi = root / "ZARVO-Navi" / "UserConfig.xml";
  for (const auto& [p, text] : {std::pair{geo, geo_text}, std::pair{navi, navi_text}}) {
    // An absent text leaves out the program's folder as well as the file. An empty string is not
    // absent: it would create an empty file, which is a different case for the reader.
    if (!text) continue;
    fs::create_directories(p.parent_path());
    test::spit(p, *text);
  }
  return {geo, navi};
}

TEST_F(MachineFiles, ConstructionSiteNameAndCreated) {
  struct Case {
    const char* what;
    std::string xml;
    // The absent name is a normal result, not a failure: an empty Name element gives nullopt,
    // while a missing Name element gives the empty string. The two must stay distinct.
    std::optional<std::string> name;  // expected when it reads
    SiteTime created;
  };
  const SiteTime t0730 = at(2024, 3, 1, 7, 30, 0);
  // Name and Created are tracked separately, each keeping the last one seen directly under a
  // Baustelle that is itself directly under the root. In the case with two Baustelle elements the
  // first sets Old, then Mid, and 2020; the second has only a Created, so it replaces the time
  // with 2024-03-01 07:30 and leaves Mid standing.
  const std::vector<Case> cases = {
      {"plain", user_config("Site A", "2024-03-01T07:30:00"), "Site A", t0730},
      {"fraction cut", user_config("Site A", "2024-03-01T07:30:00.1234567"), "Site A", t0730},
      {"fraction with a zone behind it is cut too", user_config("S", "2024-03-01T07:30:00.5+01:00"), "S", t0730},
      {"umlauts kept", user_config("Baustelle Süd", "2024-03-01T07:30:00"), "Baustelle Süd", t0730},
      {"no Name element gives the empty name",
       "<R><Baustelle><Created>2024-03-01T07:30:00</Created></Baustelle></R>", "", t0730},
      {"a Name without text gives no name", "<R><Baustelle><Name/><Created>2024-03-01T07:30:00</Created></Baustelle></R>",
       std::nullopt, t0730},
      {"the last Name and Created across all Baustelle elements",
       "<R><Baustelle><Name>Old</Name><Created>2020-01-01T00:00:00</Created><Name>Mid</Name></Baustelle>"
       "<Other><Name>Not this</Name></Other><Baustelle><Created>2024-03-01T07:30:00</Created></Baustelle></R>",
       "Mid", t0730},
      {"deeper elements and the root's name do not count",
       "<Anything><Wrapper><Baustelle><Name>Deep</Name></Baustelle></Wrapper>"
       "<Baustelle><Name>Top</Name><Created>2024-03-01T07:30:00</Created></Baustelle></Anything>",
       "Top", t0730},
      {"element names are case-sensitive",
       "<R><baustelle><Name>lower</Name></baustelle><Baustelle><Name>Upper</Name>"
       "<Created>2024-03-01T07:30:00</Created></Baustelle></R>",
       "Upper", t0730},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConstructionSite site = getActiveConstructionSite(file("UserConfig.xml", c.xml));
    EXPECT_EQ(site.name, c.name);
    EXPECT_EQ(site.created, c.created);
  }
}

// The files are decoded by their declaration: "Süd" in windows-1252 or ISO-8859-1 is one
// byte 0xFC, which read as UTF-8 would turn into "S\uFFFDd", a name no project carries.
TEST_F(MachineFiles, EncodingsAreDecodedByTheirDeclaration) {
  // The declaration goes in front unchanged, so the name's bytes have to be in the encoding it
  // announces; nothing here converts them.
  auto site = [](const std::string& decl, const std::string& name) {
    return decl + "<UserConfig><Baustelle><Name>" + name + "</Name><Created>2024-03-01T07:30:00</Created>"
                  "</Baustelle></UserConfig>";
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string name;
  };
  // The literals are split after a hex escape because such an escape swallows every hex digit that
  // follows: "\xfcd" would be read as one oversized character. Byte 0x80 is the euro sign in
  // windows-1252 but a control character in ISO-8859-1, so the first case also tells these two
  // encodings apart.
  const std::vector<Case> cases = {
      {"windows-1252", site(R"(<?xml version="1.0" encoding="windows-1252"?>)", "S\xfc" "d \x80 Stra\xdf" "e"),
       "S\u00fcd \u20ac Stra\u00dfe"},
      {"ISO-8859-1, single quotes", site(R"(<?xml version='1.0' encoding='ISO-8859-1'?>)", "S\xfc" "d"), "S\u00fcd"},
      {"latin1 in lower case, blanks around =", site(R"(<?xml version="1.0" encoding = "iso-8859-1" ?>)", "\xc4u\xdf" "ere"),
       "\u00c4u\u00dfere"},
      {"UTF-8 declared", site(R"(<?xml version="1.0" encoding="UTF-8"?>)", "S\u00fcd"), "S\u00fcd"},
      {"no declaration: UTF-8", site("", "S\u00fcd"), "S\u00fcd"},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + site(R"(<?xml version="1.0"?>)", "S\u00fcd"), "S\u00fcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(getActiveConstructionSite(file("UserConfig.xml", c.bytes)).name, std::optional<std::string>(c.name));
  }
  // Only the XML declaration counts. An attribute called encoding on an ordinary element gives the
  // empty string, the same as no declaration.
  EXPECT_EQ(declared_xml_encoding(R"(<?xml version="1.0" encoding="windows-1252"?><a/>)"), "windows-1252");
  EXPECT_EQ(declared_xml_encoding(R"(<a encoding="x"/>)"), "");
  // The machine file and the rover name go through the same reader.
  const fs::path machine = file("UserConfigMachine.xml", R"(<?xml version="1.0" encoding="windows-1252"?>)"
                                                        "<M><ActualEntity>Excavator</ActualEntity><Machine><Name>Gr\xe4" "der</Name></Machine></M>");
  EXPECT_EQ(getActiveBaggerName(machine), "Gr\u00e4der");
}

// The forms of "Created" the machine software writes; a zone is read and ignored, since the
// two programs' times are compared as wall-clock readings.
TEST(CreatedText, FormsOfTheMachineSoftware) {
  struct Case {
    const char* text;
    // An absent value means the text is refused. read_created reports that by its return value;
    // the file reader turns it into a MachineFileError, as the next test shows.
    std::optional<SiteTime> want;
  };
  const SiteTime t0730 = at(2026, 3, 1, 7, 30, 0), t073015 = at(2026, 3, 1, 7, 30, 15);
  // Blanks around the text are dropped, and month, day, hour and second may have one digit, but
  // the year needs four. Missing seconds count as zero, and a fraction is allowed only after
  // seconds. A zone does not move the time: 07:30:15+02:00 stays 07:30:15. It must still be well
  // formed, so +01 and +25:00 are refused.
  const std::vector<Case> cases = {
      {"2026-03-01T07:30", t0730},
      {"2026-03-01T07:30:15", t073015},
      {"2026-03-01T07:30:15.1234567", t073015},
      {"2026-03-01T07:30:15.5+01:00", t073015},
      {"2026-03-01T7:30:5", at(2026, 3, 1, 7, 30, 5)},
      {"2026-3-1T07:30", t0730},
      {"2026-03-01T07:30Z", t0730},
      {"2026-03-01T07:30:15Z", t073015},
      {"2026-03-01T07:30:15+02:00", t073015},
      {"2026-03-01T07:30:15-05:30", t073015},
      {"2026-03-01T07:30+0100", t0730},
      {"  2026-03-01T07:30:15 ", t073015},
      {"\r\n\t2026-03-01T07:30\r\n", t0730},
      {"2024-02-29T23:59:59", at(2024, 2, 29, 23, 59, 59)},
      // unreadable
      {"2026-03-01", std::nullopt},
      {"2026-03-01T", std::nullopt},
      {"2026-03-01T07", std::nullopt},
      {"2026-02-30T07:30", std::nullopt},
      {"2025-02-29T07:30", std::nullopt},
      {"2026-13-01T07:30", std::nullopt},
      {"2026-03-01T24:00", std::nullopt},
      {"2026-03-01T07:60", std::nullopt},
      {"2026-03-01T07:30:60", std::nullopt},
      {"2026-03-01T07:30.5", std::nullopt},
      {"2026-03-01T07:30:", std::nullopt},
      {"2026-03-01T07:30+01", std::nullopt},
      {"2026-03-01T07:30+25:00", std::nullopt},
      {"2026-03-01T07:30Zx", std::nullopt},
      {"2026-03-01T07:30 x", std::nullopt},
      {"2026-03-01 07:30", std::nullopt},
      {"01.03.2026 07:30", std::nullopt},
      {"26-03-01T07:30", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  // The text is printed in quotes so that a failing empty or blank case can be recognised in the
  // output.
  for (const auto& c : cases) EXPECT_EQ(read_created(c.text), c.want) << "\"" << c.text << "\"";
}

TEST_F(MachineFiles, UnreadableConstructionSiteFails) {
  struct Case {
    const char* what;
    std::string xml;
    std::string in_message;
  };
  // For files that cannot be parsed only the file name is expected, since the rest of the message
  // is not pinned down here. In the line break case the message must hold a backslash and an n
  // instead of the real break, which keeps the message on one line.
  const std::vector<Case> cases = {
      {"date only", user_config("S", "2024-03-01"), "Baustelle/Created \"2024-03-01\" is not a date and time"},
      {"no such day", user_config("S", "2024-02-30T07:30:00"), "is not a date and time"},
      {"a line break inside is shown escaped", user_config("S", "2024-03-01\nT07:30"), "\"2024-03-01\\nT07:30\""},
      {"empty Created", user_config("S", ""), "is not a date and time"},
      {"no Created", "<R><Baustelle><Name>S</Name></Baustelle></R>", "no Baustelle/Created"},
      {"not well-formed", "<R><Baustelle><Name>S</Name>", "UserConfig.xml"},
      {"empty file", "", "UserConfig.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // A plain EXPECT_THROW would not give access to the message, so the call is wrapped by hand
      // and a normal return is reported as a failure.
      getActiveConstructionSite(file("UserConfig.xml", c.xml));
      ADD_FAILURE() << "read without error";
    } catch (const MachineFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos) << e.what();
    }
  }
  // For this reader a missing file is an error like a broken one. getActiveProject makes a
  // difference between the two, as the tests below show.
  EXPECT_THROW(getActiveConstructionSite(dir.path() / "missing.xml"), MachineFileError);
  // The forms of the machine software read through the file as well.
  EXPECT_EQ(getActiveConstructionSite(file("UserConfig.xml", user_config("S", "\r\n 2024-03-01T07:30 \r\n"))).created,
            at(2024, 3, 1, 7, 30, 0));
}

TEST_F(MachineFiles, ProgramWithTheLaterCreatedIsActive) {
  struct Case {
    const char* what;
    std::optional<std::string> geo, navi;  // file contents; absent: no file
    std::optional<std::string> project;
    std::string software;
  };
  // NAVI wins only when its time is strictly later; a tie goes to GEO. For example 07:30:00.999 is
  // cut to 07:30:00, equals GEO's time and gives GEO. In the zone case NAVI's 07:31+02:00 is the
  // earlier instant, 05:31 UTC against 07:30 UTC, yet it wins because 07:31 is the later clock
  // reading.
  const std::vector<Case> cases = {
      {"equal times give GEO", user_config("G", "2024-03-01T07:30:00"), user_config("N", "2024-03-01T07:30:00"), "G",
       "GEO"},
      {"equal after the fraction is cut", user_config("G", "2024-03-01T07:30:00"),
       user_config("N", "2024-03-01T07:30:00.999"), "G", "GEO"},
      {"NAVI one second later", user_config("G", "2024-03-01T07:30:00"), user_config("N", "2024-03-01T07:30:01"), "N",
       "NAVI"},
      {"GEO later", user_config("G", "2025-01-01T00:00:00"), user_config("N", "2024-12-31T23:59:59"), "G", "GEO"},
      {"GEO without seconds, NAVI later", user_config("G", "2026-03-01T07:30"), user_config("N", "2026-03-01T07:30:01"),
       "N", "NAVI"},
      {"GEO without seconds equals NAVI at :00", user_config("G", "2026-03-01T07:30"),
       user_config("N", "2026-03-01T07:30:00.0000000"), "G", "GEO"},
      {"zones are ignored: NAVI's wall clock is later", user_config("G", "2026-03-01T07:30:00Z"),
       user_config("N", "2026-03-01T07:31:00+02:00"), "N", "NAVI"},
      {"only NAVI", std::nullopt, user_config("N", "2001-01-01T00:00:00"), "N", "NAVI"},
      {"only GEO", user_config("G", "2001-01-01T00:00:00"), std::nullopt, "G", "GEO"},
      // A PC whose clock was reset: the only file there still names the site.
      {"NAVI from 1970, GEO missing", std::nullopt, user_config("N", "1970-01-01T00:00:00"), "N", "NAVI"},
      {"GEO from 1970, NAVI missing", user_config("G", "1970-01-01T00:00"), std::nullopt, "G", "GEO"},
      {"neither", std::nullopt, std::nullopt, std::nullopt, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty folder: a file left by the case before would be found where this
    // case expects none.
    test::TempDir d;
    const auto [geo, navi] = lay_out_user_configs(d.path(), c.geo, c.navi);
    // The log capture runs on through all cases, so only lines added after this point belong to
    // the current one.
    const std::size_t before = log.lines().size();
    functions::ActiveChoice choice = functions::getActiveProject(geo, navi);
    EXPECT_EQ(choice.project, c.project);
    EXPECT_EQ(choice.software, c.software);
    auto lines = log.lines();
    bool error_logged = false;
    for (std::size_t i = before; i < lines.size(); ++i) {
      error_logged |= lines[i] ==
                      "ERROR - UserConfig.xml ZARVO NAVI or GEO couldn't be found! Please, check the folder "
                      "zarvo-pilot-data.";
    }
    // Checked in both directions: the error must appear when neither file exists and must not
    // appear when one program was chosen. With no file at all the choice returns software "0" and
    // no project instead of throwing.
    EXPECT_EQ(error_logged, c.software == "0");
  }
}

// The software not in use may leave a file behind that cannot be used: it counts as the older
// one, with one WARNING naming it, and the other program's file decides, however old.
TEST_F(MachineFiles, AFileThatCannotBeUsedCountsAsTheOlderOne) {
  struct Case {
    const char* what;
    std::optional<std::string> geo, navi;  // file contents; absent: no file
    std::optional<std::string> project;    // chosen; absent: the choice fails
    std::string software;
    std::string bad_file;  // named by the WARNING or the failure
    // Text expected in the same message as bad_file. When both files are unusable it holds the
    // second folder's name, so that one check covers both.
    std::string fault;
  };
  // Three different faults: a blank instead of the T between date and time, XML that breaks off,
  // and sound XML without a Created. The first carries a 2026 date, later than its NAVI rival's
  // 2024, so NAVI winning shows that the unreadable time is not compared.
  const std::string bad_created = user_config("G", "2026-03-01 07:30"), malformed = "<UserConfig><Baustelle>",
                    no_created = "<UserConfig><Baustelle><Name>G</Name></Baustelle></UserConfig>";
  const std::vector<Case> cases = {
      {"GEO Created unreadable, NAVI decides", bad_created, user_config("N", "2024-03-01T07:30"), "N", "NAVI",
       "ZARVO-Geo", "Baustelle/Created \"2026-03-01 07:30\" is not a date and time"},
      {"GEO malformed, NAVI older than 1975 still decides", malformed, user_config("N", "1970-01-01T00:00"), "N",
       "NAVI", "ZARVO-Geo", "UserConfig.xml: "},
      {"NAVI without Created, GEO decides", user_config("G", "2001-01-01T00:00:00"), no_created, "G", "GEO",
       "ZARVO-Navi", "no Baustelle/Created"},
      {"NAVI unreadable, GEO missing: nothing to choose", std::nullopt, bad_created, std::nullopt, "", "ZARVO-Navi",
       "is not a date and time"},
      {"both unreadable: the failure names both", malformed, bad_created, std::nullopt, "", "ZARVO-Geo",
       "ZARVO-Navi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir d;
    const auto [geo, navi] = lay_out_user_configs(d.path(), c.geo, c.navi);
    const std::size_t before = log.lines().size();
    std::vector<std::string> warnings;
    // Gathers errors along with warnings, so an unexpected ERROR line also upsets the count below.
    // Call it once per case and only after the choice has run, since it appends whatever has been
    // logged by then.
    auto collect = [&] {
      auto lines = log.lines();
      for (std::size_t i = before; i < lines.size(); ++i)
        if (lines[i].starts_with("WARNING - ") || lines[i].starts_with("ERROR - ")) warnings.push_back(lines[i]);
    };
    if (c.project) {
      functions::ActiveChoice choice = functions::getActiveProject(geo, navi);
      EXPECT_EQ(choice.project, c.project);
      EXPECT_EQ(choice.software, c.software);
      collect();
      // ASSERT rather than EXPECT, because the lines below read warnings[0], which does not exist
      // when nothing was logged.
      ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
      EXPECT_TRUE(warnings[0].starts_with("WARNING - ")) << warnings[0];
      EXPECT_NE(warnings[0].find(c.bad_file), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find(c.fault), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("the ZARVO-" + c.software + " UserConfig.xml decides"), std::string::npos)
          << warnings[0];
    } else {
      // One unusable file and no usable one is a failure, not the "0" result: with GEO missing and
      // NAVI unreadable the call throws.
      try {
        functions::getActiveProject(geo, navi);
        ADD_FAILURE() << "chose without a usable file";
      } catch (const MachineFileError& e) {
        EXPECT_NE(std::string(e.what()).find(c.bad_file), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
      }
      // When the choice throws, the exception alone carries the faults; no warning or error is
      // logged beside it.
      collect();
      EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
    }
  }
}

TEST_F(MachineFiles, ActiveMachine) {
  const std::string navi_cfg =
      "<UserConfig><Baustelle><Name>N</Name><Created>2024-03-01T07:30:00</Created></Baustelle>"
      "<Rover><Name>NaviRover</Name></Rover></UserConfig>";
  // Two rovers, so that taking the first instead of the last would show: R10 against R12.
  const std::string geo_cfg =
      "<UserConfig><Baustelle><Name>G</Name><Created>2024-03-01T07:30:00</Created></Baustelle>"
      "<Rover><Name>R10</Name></Rover><Rover><Name>R12</Name></Rover></UserConfig>";
  auto machine_file = [](const std::string& entities, const std::string& machine) {
    return "<UserConfigMachine>" + entities + machine + "</UserConfigMachine>";
  };
  const std::string bagger = "<Machine><Name>Bagger1</Name></Machine>";
  struct Case {
    const char* what;
    std::string software;
    std::string machine_xml;
    std::string expected;
  };
  // The software decides first. GEO takes the last rover name from its own file, whatever the
  // machine file says. NAVI looks at the first ActualEntity: exactly "Rover" gives the rover name
  // from the NAVI file, and any other text, even " Rover " or "rover", gives the Machine name.
  // With "0" the machine file is not XML at all, yet the result is empty and nothing is thrown.
  const std::vector<Case> cases = {
      {"GEO: the last rover name of the GEO file", "GEO", machine_file("<ActualEntity>Rover</ActualEntity>", bagger),
       "R12"},
      {"NAVI with the excavator", "NAVI", machine_file("<ActualEntity>Excavator</ActualEntity>", bagger), "Bagger1"},
      {"NAVI with the rover", "NAVI", machine_file("<ActualEntity>Rover</ActualEntity>", bagger), "NaviRover"},
      {"rover in lower case is the excavator", "NAVI", machine_file("<ActualEntity>rover</ActualEntity>", bagger),
       "Bagger1"},
      {"the first ActualEntity counts", "NAVI",
       machine_file("<ActualEntity>Excavator</ActualEntity><ActualEntity>Rover</ActualEntity>", bagger), "Bagger1"},
      {"blanks around Rover make it another text", "NAVI",
       machine_file("<ActualEntity> Rover </ActualEntity>", bagger), "Bagger1"},
      {"an empty ActualEntity is the excavator", "NAVI", machine_file("<ActualEntity/>", bagger), "Bagger1"},
      {"no Machine name gives the empty machine", "NAVI", machine_file("<ActualEntity>X</ActualEntity>", ""), ""},
      {"no software gives no machine", "0", "not even XML", ""},
  };
  fs::path geo = file("geo.xml", geo_cfg);
  fs::path navi = file("navi.xml", navi_cfg);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path machine = file("machine.xml", c.machine_xml);
    EXPECT_EQ(getLastMachine(c.software, geo, navi, machine), c.expected);
  }
}

TEST_F(MachineFiles, NaviMachineFileThatCannotBeUsedFails) {
  fs::path geo = file("geo.xml", user_config("G", "2024-03-01T07:30:00"));
  fs::path navi = file("navi.xml", user_config("N", "2024-03-01T07:30:00"));
  // A missing ActualEntity is an error, although an empty one counts as the excavator in the test
  // above. The second text is XML that breaks off.
  for (const std::string& xml : {std::string("<M><Machine><Name>B</Name></Machine></M>"), std::string("<M><ActualEntity>")}) {
    SCOPED_TRACE(xml);
    EXPECT_THROW(getLastMachine("NAVI", geo, navi, file("machine.xml", xml)), MachineFileError);
  }
  EXPECT_THROW(getLastMachine("NAVI", geo, navi, dir.path() / "none.xml"), MachineFileError);
  // GEO never reads the machine file.
  EXPECT_EQ(getLastMachine("GEO", geo, navi, dir.path() / "none.xml"), "");
}

// The last Machine name wins, and a file without one gives the empty string, while broken XML
// throws. ActualEntity plays no part here: m1 has none and still reads, unlike the NAVI path of
// getLastMachine, which requires it.
TEST_F(MachineFiles, ExcavatorName) {
  EXPECT_EQ(getActiveBaggerName(file("m1.xml", "<M><Machine><Name>B1</Name></Machine><Machine><Name>B2</Name></Machine></M>")),
            "B2");
  EXPECT_EQ(getActiveBaggerName(file("m2.xml", "<M><ActualEntity>Rover</ActualEntity></M>")), "");
  EXPECT_THROW(getActiveBaggerName(file("m3.xml", "<M>")), MachineFileError);
}

}  // namespace
}  // namespace zarvo
