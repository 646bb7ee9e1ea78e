/*
 * Checks the removal of a host's mappings from a hosts file, the choice of that file's path, and
 * the DNS cache flush with its default command. Removal tests write a temporary hosts file, run
 * remove_hosts_entry on it, and compare both the bytes left and the captured log lines. Tests
 * about rights change the file's mode and hold an ObeyFileModes during the call, so that they give
 * the same result under root. Flush tests run harmless commands in place of the resolver's.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "account/host.h"
#include "account_fixture.h"
#include "platform/dns.h"

namespace zarvo::test {
namespace {

const std::string kHost = "app.infrakit.com";
// Captured lines begin with their level, so the level is compared too; even missing rights are
// reported at INFO.
const std::string kRemoved = "INFO - \U0001F5D1\uFE0F Log for infrakit in host system file 'app.infrakit.com' was deleted.";
const std::string kNotFound = "INFO - \u2139\uFE0F Log for 'app.infrakit.com' in file hosts was not found.";
const std::string kNoRights = "INFO - \U0001F6D1 ERROR: You don't have admin rights to write in system file.";
const std::string kRunAsAdmin = "INFO - Run app as administrator.";

// The removals also fix the expected messages: one for each removed line, or a single "not found"
// for zero.
struct HostsCase {
  const char* name;
  std::string before;
  std::string after;
  int removals;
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

class HostsRepair : public AccountTest, public ::testing::WithParamInterface<HostsCase> {};

TEST_P(HostsRepair, RemovesOnlyActiveLinesThatNameTheHost) {
  const HostsCase& c = GetParam();
  spit(hosts(), c.before);

  remove_hosts_entry(kHost, settings.hosts_file);

  EXPECT_EQ(slurp(hosts()), c.after);
  // Parentheses select the constructor that repeats a value: removals 2 gives two equal messages,
  // 0 an empty list that the next line fills.
  std::vector<std::string> expected(static_cast<std::size_t>(c.removals), kRemoved);
  if (c.removals == 0) expected.push_back(kNotFound);
  EXPECT_EQ(log_.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostsRepair,
    ::testing::Values(
        HostsCase{"CommentKeptMappingRemoved",
                  "127.0.0.1 localhost\n# 10.9.9.9 app.infrakit.com\n10.9.9.9 app.infrakit.com\n::1 ip6-localhost\n",
                  "127.0.0.1 localhost\n# 10.9.9.9 app.infrakit.com\n::1 ip6-localhost\n", 1},
        HostsCase{"IndentedCommentKept", "  \t# 10.9.9.9 app.infrakit.com\n", "  \t# 10.9.9.9 app.infrakit.com\n", 0},
        // The host named only in a comment is no mapping of it: the line maps cache.local.
        HostsCase{"TrailingCommentMappingKept", "10.0.0.1 cache.local # was app.infrakit.com\n127.0.0.1 localhost\n",
                  "10.0.0.1 cache.local # was app.infrakit.com\n127.0.0.1 localhost\n", 0},
        HostsCase{"TwoMappingsTwoMessages",
                  "10.9.9.9 app.infrakit.com\n127.0.0.1 localhost\n10.9.9.8 api app.infrakit.com\t# old\n",
                  "127.0.0.1 localhost\n", 2},
        // Whole words only: a longer name that holds the host, or the host as an address.
        HostsCase{"LongerNamesKept",
                  "10.9.9.8 www.app.infrakit.com\n10.9.9.7 app.infrakit.com.local\n10.9.9.6 myapp.infrakit.com\n",
                  "10.9.9.8 www.app.infrakit.com\n10.9.9.7 app.infrakit.com.local\n10.9.9.6 myapp.infrakit.com\n", 0},
        HostsCase{"OtherLetterCaseKept", "10.9.9.9 APP.Infrakit.com\n", "10.9.9.9 APP.Infrakit.com\n", 0},
        HostsCase{"HostNotNamed", "127.0.0.1 localhost\n10.0.0.2 files.example\n",
                  "127.0.0.1 localhost\n10.0.0.2 files.example\n", 0},
        // Kept lines keep their own bytes: CR LF ends and a last line without a line end.
        HostsCase{"LineEndsKept", "127.0.0.1 localhost\r\n10.9.9.9 app.infrakit.com\r\n::1 localhost",
                  "127.0.0.1 localhost\r\n::1 localhost", 1},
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
  flush_dns_cache(GetParam().command);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{GetParam().line});
}

// A command that ran and failed is told apart from one that could not start. The first prints
// "denied" and ends with 3, but its message carries only the command and the status; the second
// gives the system's reason and no status.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsFlush,
    ::testing::Values(
        FlushCase{"Success", kFlushSucceeds, "INFO - \u2705 DNS cache was deleted."},
        FlushCase{"NonZeroExit", kFlushFailsWith3,
                  "ERROR - \U0001F6D1 Error: Process failed. Admin rights missing? Error: Command '" +
                      words(kFlushFailsWith3) + "' returned non-zero exit status 3."},
        FlushCase{"CannotStart",
                  {"/nonexistent/zarvo-flush"},
                  "ERROR - Unexpected error occured: cannot start '/nonexistent/zarvo-flush': No such file or "
                  "directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty setting selects the command for systemd's resolver. It is only looked up, not run, so
// the test needs neither the fixture nor that tool.
TEST(DnsFlushCommand, IsTheSystemResolverByDefault) {
  EXPECT_EQ(resolver_flush_command({}), (std::vector<std::string>{"resolvectl", "flush-caches"}));
}

}  // namespace
}  // namespace zarvo::test
