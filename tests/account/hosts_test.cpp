#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "account/host.h"
#include "account_fixture.h"
#include "platform/dns.h"

namespace zarvo::test {
namespace {

const std::string kHost = "app.infrakit.com";
const std::string kNotFound = "INFO - \u2139\uFE0F Log for 'app.infrakit.com' in file hosts was not found.";
const std::string kNoRights = "INFO - \U0001F6D1 ERROR: You don't have admin rights to write in system file.";
const std::string kRunAsAdmin = "INFO - Run app as administrator.";

struct HostsCase {
  const char* name;
  std::string before;
  std::string after;  // the same as `before`: the file is not even rewritten
  int lines;          // lines the host was taken from, one removal message each
  std::string host = kHost;
};

// A command as the messages show it: its words, one space between.
std::string words(const std::vector<std::string>& command) {
  std::string out;
  // The words are joined without quoting, so {"sh", "-c", "echo denied; exit 3"} becomes "sh -c
  // echo denied; exit 3".
  for (const auto& w : command) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The case by its name in test listings (not as a dump of its bytes).
void PrintTo(const HostsCase& c, std::ostream* os) { *os << c.name; }

// Debian's hosts file as the installer writes it, for a PC named fieldpc.
const std::string kDebian =
    "127.0.0.1\tlocalhost\n"
    "127.0.1.1\tfieldpc\n"
    "\n"
    "# The following lines are desirable for IPv6 capable hosts\n"
    "::1     localhost ip6-localhost ip6-loopback\n"
    "ff02::1 ip6-allnodes\n"
    "ff02::2 ip6-allrouters\n";

// The comment block that opens the hosts file of a Windows PC, CR LF ends.
const std::string kWindowsHead =
    "# Copyright (c) 1993-2009 Microsoft Corp.\r\n"
    "#\r\n"
    "# localhost name resolution is handled within DNS itself.\r\n"
    "#\t127.0.0.1       localhost\r\n"
    "#\t::1             localhost\r\n";

class HostsRepair : public AccountTest, public ::testing::WithParamInterface<HostsCase> {};

TEST_P(HostsRepair, TakesOnlyTheServiceHostOffItsLines) {
  const HostsCase& c = GetParam();
  spit(hosts(), c.before);
  // An old time (as the file system keeps it): a rewrite, which gives the file the time of
  // now, cannot go unseen.
  std::filesystem::last_write_time(hosts(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  const auto old = std::filesystem::last_write_time(hosts());

  remove_hosts_entry(c.host, settings.hosts_file);

  EXPECT_EQ(slurp(hosts()), c.after);
  EXPECT_EQ(std::filesystem::last_write_time(hosts()) != old, c.after != c.before) << "rewritten";
  std::vector<std::string> expected(static_cast<std::size_t>(c.lines),
                                    "INFO - \U0001F5D1\uFE0F Log for infrakit in host system file '" + c.host +
                                        "' was deleted.");
  if (c.lines == 0) expected.push_back("INFO - \u2139\uFE0F Log for '" + c.host + "' in file hosts was not found.");
  EXPECT_EQ(log_.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostsRepair,
    ::testing::Values(
        HostsCase{"DebianDefaultUntouched", kDebian, kDebian, 0},
        // The PC's own names stay on the lines that also named the service host.
        HostsCase{"DebianPcLineKeepsThePcNames",
                  "127.0.0.1\tlocalhost\n127.0.1.1\tfieldpc localhost.localdomain app.infrakit.com\n"
                  "::1     localhost ip6-localhost ip6-loopback\n",
                  "127.0.0.1\tlocalhost\n127.0.1.1\tfieldpc localhost.localdomain\n"
                  "::1     localhost ip6-localhost ip6-loopback\n",
                  1},
        HostsCase{"Ipv6LinesKeepTheirNames",
                  "::1 ip6-localhost app.infrakit.com\n::1     localhost ip6-localhost ip6-loopback app.infrakit.com\n"
                  "ff02::1 ip6-allnodes\n",
                  "::1 ip6-localhost\n::1     localhost ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\n", 2},
        HostsCase{"LineOfTheHostAloneGoes",
                  "127.0.0.1 localhost\n10.9.9.9 app.infrakit.com\n10.9.9.8   app.infrakit.com   # pinned by IT\n"
                  "::1 ip6-localhost\n",
                  "127.0.0.1 localhost\n::1 ip6-localhost\n", 2},
        // Aliases before and after it keep their order and the blanks that followed them.
        HostsCase{"AliasesKeepTheirOrder",
                  "192.168.1.20  fileserver.site.local fileserver  app.infrakit.com  infrakit\n"
                  "10.0.0.9 app.infrakit.com\tinfrakit-cache  # proxy\n",
                  "192.168.1.20  fileserver.site.local fileserver  infrakit\n10.0.0.9 infrakit-cache  # proxy\n", 2},
        HostsCase{"TabsKept", "10.9.9.9\tapp.infrakit.com\tapi\n\t10.9.9.7\tcache\tapp.infrakit.com\t#\told\n",
                  "10.9.9.9\tapi\n\t10.9.9.7\tcache\t#\told\n", 2},
        HostsCase{"CommentLinesKept",
                  "# 10.9.9.9 app.infrakit.com\n  \t# 10.9.9.8 app.infrakit.com fieldpc\n127.0.0.1 localhost\n",
                  "# 10.9.9.9 app.infrakit.com\n  \t# 10.9.9.8 app.infrakit.com fieldpc\n127.0.0.1 localhost\n", 0},
        // The host named only in a trailing comment is no mapping of it: the line maps cache.local.
        HostsCase{"HostInATrailingCommentKept", "10.0.0.1 cache.local # was app.infrakit.com\n",
                  "10.0.0.1 cache.local # was app.infrakit.com\n", 0},
        HostsCase{"CrLfAndALastLineWithoutEnd",
                  kWindowsHead + "10.9.9.9 app.infrakit.com\r\n127.0.0.1 fieldpc app.infrakit.com\r\n10.0.0.3 a "
                                 "app.infrakit.com",
                  kWindowsHead + "127.0.0.1 fieldpc\r\n10.0.0.3 a", 3},
        HostsCase{"WindowsHeadUntouched", kWindowsHead, kWindowsHead, 0},
        // Host names know no letter case, neither in the file nor in the address.
        HostsCase{"UpperCaseInTheFile", "10.9.9.9 APP.Infrakit.COM\n127.0.1.1 fieldpc APP.INFRAKIT.COM\n",
                  "127.0.1.1 fieldpc\n", 2},
        HostsCase{"UpperCaseServiceHost", "127.0.1.1 fieldpc app.infrakit.com\n", "127.0.1.1 fieldpc\n", 1,
                  "App.Infrakit.Com"},
        HostsCase{"TrailingDotIsTheSameName", "10.9.9.9 app.infrakit.com. cache\n10.9.9.8 app.infrakit.com.\n",
                  "10.9.9.9 cache\n", 2},
        HostsCase{"NamedTwiceOnALine", "10.9.9.9 a app.infrakit.com b APP.infrakit.com\n", "10.9.9.9 a b\n", 1},
        // Whole names only: a longer name that holds the host, or the host as an address.
        HostsCase{"LongerNamesKept",
                  "10.9.9.8 www.app.infrakit.com\n10.9.9.7 app.infrakit.com.local\n10.9.9.6 myapp.infrakit.com\n"
                  "app.infrakit.com fieldpc\n",
                  "10.9.9.8 www.app.infrakit.com\n10.9.9.7 app.infrakit.com.local\n10.9.9.6 myapp.infrakit.com\n"
                  "app.infrakit.com fieldpc\n",
                  0},
        HostsCase{"EmptyFile", "", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Addresses and localhost are never repaired: their lines keep the system working, and the
// file is not even rewritten.
TEST_F(AccountTest, HostsRepairLeavesAddressesAndLocalhostAlone) {
  const std::string before = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n10.0.0.5 10.0.0.5 fileserver\n";
  for (const char* host : {"127.0.0.1", "10.0.0.5", "::1", "[::1]", "localhost", "LOCALHOST", "localhost.", "api.localhost", ""}) {
    spit(hosts(), before);
    // Taken after the file is written anew for this host, so a later time can only come from the
    // call below.
    const auto written = std::filesystem::last_write_time(hosts());
    remove_hosts_entry(host, settings.hosts_file);
    EXPECT_EQ(slurp(hosts()), before) << host;
    EXPECT_EQ(std::filesystem::last_write_time(hosts()), written) << host;
    // The capture is not emptied between hosts, so each round checks the earlier lines again; a
    // failure may name a later host than the one that caused it.
    for (const auto& l : log_.lines()) EXPECT_TRUE(l.starts_with("DEBUG - ")) << host << ": " << l;
    EXPECT_FALSE(is_repairable_host(host)) << host;
  }
  EXPECT_TRUE(is_repairable_host("app.infrakit.com"));
  // Beginning with "localhost" is not enough to be exempt; this is an ordinary name, while
  // "api.localhost" above belongs to localhost.
  EXPECT_TRUE(is_repairable_host("localhost-proxy.site"));
}

TEST_F(AccountTest, HostsFileIsNotRewrittenWhenNothingMatches) {
  const std::string before = "127.0.0.1 localhost\n10.0.0.2 files.example\n";
  spit(hosts(), before);
  std::filesystem::permissions(hosts(), std::filesystem::perms::owner_read);
  {
    ObeyFileModes obey;  // a rewrite would fail for lack of rights
    remove_hosts_entry(kHost, settings.hosts_file);
  }
  EXPECT_EQ(slurp(hosts()), before);
  // The "not found" message alone, without the one about rights, shows that no write was tried.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{kNotFound});
}

// The file can be read, so the mapping is found and only the write is refused. The folder around
// it stays writable: renaming a new file over this one would succeed in spite of its mode, so the
// unchanged bytes show that the file's own rights are respected.
TEST_F(AccountTest, HostsFileWithoutWriteRightsStaysUnchanged) {
  const std::string before = "10.9.9.9 app.infrakit.com\n127.0.0.1 localhost\n";
  spit(hosts(), before);
  std::filesystem::permissions(hosts(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                            std::filesystem::perms::others_read);
  {
    ObeyFileModes obey;
    remove_hosts_entry(kHost, settings.hosts_file);
  }
  EXPECT_EQ(slurp(hosts()), before);
  EXPECT_EQ(std::filesystem::status(hosts()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                std::filesystem::perms::others_read);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{kNoRights, kRunAsAdmin}));
  // Nothing is left behind beside it.
  int entries = 0;
  // The folder also holds the work and xdg folders, so only names beginning with "hosts" count;
  // the one expected is the file itself.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(hosts().parent_path()))
    if (e.path().filename().string().starts_with("hosts")) ++entries;
  EXPECT_EQ(entries, 1);
}

// Here even reading is refused, and the user gets the same two messages as for a refused write.
TEST_F(AccountTest, UnreadableHostsFileReportsMissingRights) {
  spit(hosts(), "10.9.9.9 app.infrakit.com\n");
  std::filesystem::permissions(hosts(), std::filesystem::perms::none);
  {
    ObeyFileModes obey;
    remove_hosts_entry(kHost, settings.hosts_file);
  }
  // Without this, slurp could not open the file when the tests run as an ordinary user.
  std::filesystem::permissions(hosts(), std::filesystem::perms::owner_read);
  EXPECT_EQ(slurp(hosts()), "10.9.9.9 app.infrakit.com\n");
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{kNoRights, kRunAsAdmin}));
}

// SetUp has created the file, so it is removed first. The call must not create it again, and the
// message gives the system's reason instead of advising administrator rights.
TEST_F(AccountTest, MissingHostsFileIsAnUnexpectedError) {
  std::filesystem::remove(hosts());
  remove_hosts_entry(kHost, settings.hosts_file);
  EXPECT_FALSE(std::filesystem::exists(hosts()));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"INFO - Unexpectation error happend.: cannot open '" +
                                                    hosts().string() + "': No such file or directory"}));
}

TEST_F(AccountTest, RewriteKeepsTheFileMode) {
  spit(hosts(), "10.9.9.9 app.infrakit.com\n");
  // Mode 0604 is one that a newly created file would hardly get by default, so finding it
  // afterwards shows that it was carried over.
  std::filesystem::permissions(hosts(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                            std::filesystem::perms::others_read);
  remove_hosts_entry(kHost, settings.hosts_file);
  // Removing the only line leaves an empty file, not a missing one.
  EXPECT_EQ(slurp(hosts()), "");
  EXPECT_EQ(std::filesystem::status(hosts()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::others_read);
}

// An empty setting falls back to the system's file; only the path is compared here, and /etc/hosts
// is not opened.
TEST_F(AccountTest, HostsPathIsTheSetting) {
  EXPECT_EQ(get_hosts_path(settings.hosts_file), hosts());
  settings.hosts_file.clear();
  EXPECT_EQ(get_hosts_path(settings.hosts_file), std::filesystem::path("/etc/hosts"));
}

// The line is the whole expected log: a second message, or none, fails the case.
struct FlushCase {
  const char* name;
  std::vector<std::string> command;
  std::string line;
};
// The case by its name in test listings (not as a dump of its bytes).
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class DnsFlush : public AccountTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(DnsFlush, ReportsTheOutcome) {
  DnsFlushMemory memory;
  flush_dns_cache(GetParam().command, memory);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{GetParam().line});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DnsFlush,
    ::testing::Values(
        FlushCase{"Success", kFlushSucceeds, "INFO - \u2705 DNS cache was deleted."},
        FlushCase{"NonZeroExit", kFlushFailsWith3,
                  "ERROR - \U0001F6D1 Error: Process failed. Admin rights missing? Error: Command '" +
                      words(kFlushFailsWith3) + "' returned non-zero exit status 3."},
        FlushCase{"CommandMissing",
                  {"/nonexistent/zarvo-flush", "--all"},
                  "INFO - \u2139\uFE0F DNS cache was not deleted: the command '/nonexistent/zarvo-flush' is not on "
                  "this system (cannot start '/nonexistent/zarvo-flush --all': No such file or directory). The "
                  "sign-in goes on without it; this is logged once."}),
    [](const auto& info) { return std::string(info.param.name); });

// A machine without the flush command: the sign-in flushes at every retry, and the log says
// so once, at INFO. The command is still tried each time, and works once it is there.
TEST_F(AccountTest, MissingFlushCommandIsOneInfoPerRun) {
  const std::vector<std::string> missing = {"zarvo-test-no-such-flush-command"};
  DnsFlushMemory run;
  for (int i = 0; i < 4; ++i) flush_dns_cache(missing, run);
  std::vector<std::string> shown;
  for (const auto& l : log_.lines())
    if (!l.starts_with("DEBUG - ")) shown.push_back(l);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with("INFO - \u2139\uFE0F DNS cache was not deleted: the command "
                                   "'zarvo-test-no-such-flush-command' is not on this system"))
      << shown[0];

  flush_dns_cache(kFlushSucceeds, run);
  EXPECT_TRUE(log_.contains("INFO - \u2705 DNS cache was deleted."));
  // Another run says it again.
  DnsFlushMemory next_run;
  flush_dns_cache(missing, next_run);
  int infos = 0;
  for (const auto& l : log_.lines()) infos += l.starts_with("INFO - \u2139\uFE0F DNS cache was not deleted") ? 1 : 0;
  EXPECT_EQ(infos, 2);
}

// A flush command that is there but cannot be run is still an ERROR at every call.
TEST_F(AccountTest, FlushCommandThatCannotStartIsAnErrorEachTime) {
  const std::filesystem::path not_a_program = tmp_.path() / "flush.txt";
  spit(not_a_program, "not a program\n");
  std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  DnsFlushMemory run;
  for (int i = 0; i < 2; ++i) flush_dns_cache({not_a_program.string()}, run);
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines)
    EXPECT_TRUE(l.starts_with("ERROR - Unexpected error occured: cannot start '" + not_a_program.string() + "': "))
        << l;
}

// An empty setting selects the command for systemd's resolver. It is only looked up, not run, so
// the test needs neither the fixture nor that tool.
TEST(DnsFlushCommand, IsTheSystemResolverByDefault) {
  EXPECT_EQ(resolver_flush_command({}), (std::vector<std::string>{"resolvectl", "flush-caches"}));
}

}  // namespace
}  // namespace zarvo::test
