// Downloads of large documents that continue a cut transfer, and the storage connections a
// phase keeps, against the fake service over TLS.
#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include "client/download.h"
#include "platform/fs.h"
#include "platform/temp_name.h"
#include "fixture.h"

namespace zarvo {
namespace {

using nlohmann::ordered_json;
using test::names_in;
using test::slurp;
using test::spit;

constexpr std::size_t kBig = 10 * 1024 * 1024;  // above the size from which a download resumes

// Bytes that differ at every offset of a 251-byte period, so a piece at the wrong offset or of
// another version shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed) % 251);
  return out;
}

class ResumeTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    folder = srv.add_project({1, "", "Baustelle", {}});
    out = work.path() / "out";
    std::filesystem::create_directory(out);
    bytes = pattern(kBig, 1);
    uuid = srv.add_document(folder, "cloud.las", bytes, "2026-05-03T08:15:30Z");
  }
  ordered_json record() { return srv.document(uuid)->record(); }
  http::Pool phase_pool() { return http::Pool(http::Options::service_pool(net, hed, 100, {15, 120, 0})); }

  // The agent's unfinished files in `out`.
  std::set<std::string> unfinished() {
    std::set<std::string> found;
    for (const auto& n : names_in(out))
      if (is_agent_temp_name(n)) found.insert(n);
    return found;
  }
  // The pair the last cut attempt left for cloud.las.
  PartialFiles kept_pair() {
    const auto files = find_partial(out, "cloud.las");
    EXPECT_TRUE(files) << "no unfinished file of cloud.las";
    return files.value_or(PartialFiles{out / "missing", out / "missing"});
  }
  // A first attempt that the storage cuts after 60 % of the body: it fails and keeps what came.
  std::uint64_t cut_first_attempt(http::Pool& pool) {
    srv.add_fault(fake::Fault::cut_at_percent("GET storage", 60));
    EXPECT_FALSE(download_file_async(pool, settings.baseUrl, record(), out, hed, 0, false));
    EXPECT_FALSE(std::filesystem::exists(out / "cloud.las"));
    const auto files = kept_pair();
    EXPECT_EQ(unfinished(), (std::set<std::string>{files.data.filename().string(), files.record.filename().string()}));
    const auto kept = std::filesystem::file_size(files.data);
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, kBig * 6 / 10);
    EXPECT_EQ(slurp(files.data), bytes.substr(0, kept));
    return kept;
  }
  fake::JournalEntry last_storage_get() {
    const auto gets = srv.journal("GET storage");
    EXPECT_FALSE(gets.empty());
    return gets.empty() ? fake::JournalEntry{} : gets.back();
  }

  std::string folder, uuid, bytes;
  std::filesystem::path out;
};

}  // namespace

TEST_F(ResumeTest, ACutTransferContinuesWithTheRestAndTheFileIsWhole) {
  auto pool = phase_pool();
  const std::uint64_t kept = cut_first_attempt(pool);
  EXPECT_FALSE(last_storage_get().has_header("Range"));

  ASSERT_TRUE(download_file_async(pool, settings.baseUrl, record(), out, hed, 0, false));
  const auto second = last_storage_get();
  EXPECT_EQ(second.header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_FALSE(second.header("If-Range").empty());
  EXPECT_EQ(slurp(out / "cloud.las"), bytes);
  EXPECT_EQ(names_in(out), std::set<std::string>{"cloud.las"});
  EXPECT_TRUE(log.contains("INFO - Resuming download of cloud.las at byte " + std::to_string(kept) + " of " +
                           std::to_string(kBig)));
  EXPECT_TRUE(log.contains("INFO - Successfully downloaded cloud.las (" + std::to_string(kBig) + " bytes)"));
}

TEST_F(ResumeTest, AnythingButTheSameVersionAndItsExactRangeStartsFromZero) {
  struct Case {
    const char* name;
    // Changes the cloud after the cut; the record the download is given is read after it,
    // unless `stale_record`.
    std::function<void()> change;
    bool stale_record;
    std::optional<fake::Fault> storage;
    bool asks_range;           // the next attempt sends a Range header
    std::size_t address_calls; // address requests of the next attempt
    unsigned seed;             // the bytes the file must end with: pattern(size, seed)
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"new timestamp, same size", [&] { srv.update_document(uuid, pattern(kBig, 2), "2026-05-04T09:00:00Z"); },
       false, std::nullopt, false, 1, 2, kBig},
      {"new size, same timestamp", [&] { srv.update_document(uuid, pattern(kBig + 4096, 3), "2026-05-03T08:15:30Z"); },
       false, std::nullopt, false, 1, 3, kBig + 4096},
      // The listing the pass holds is older than the storage's bytes: the validator tells.
      {"storage holds another version", [&] { srv.update_document(uuid, pattern(kBig, 4), "2026-05-05T10:00:00Z"); },
       true, std::nullopt, true, 1, 4, kBig},
      {"storage ignores the range (200)", [] {}, false, fake::Fault::range_answer(fake::Fault::Kind::WholeBody), true, 1,
       1, kBig},
      {"storage answers another range", [] {}, false, fake::Fault::range_answer(fake::Fault::Kind::WrongRange), true, 2,
       1, kBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.update_document(uuid, pattern(kBig, 1), "2026-05-03T08:15:30Z");
    bytes = pattern(kBig, 1);
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
    auto pool = phase_pool();
    cut_first_attempt(pool);
    const ordered_json before = record();
    c.change();
    srv.clear_faults();
    if (c.storage) srv.add_fault(*c.storage);
    srv.clear_journal();

    ASSERT_TRUE(download_file_async(pool, settings.baseUrl, c.stale_record ? before : record(), out, hed, 0, false));
    const auto gets = srv.journal("GET storage");
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.front().has_header("Range"), c.asks_range);
    if (c.address_calls > 1) {
      EXPECT_FALSE(gets.back().has_header("Range"));  // from zero, on a new address
    }
    EXPECT_EQ(srv.journal("POST /v1/document/{uuid}/async-download").size(), c.address_calls);
    EXPECT_TRUE(slurp(out / "cloud.las") == pattern(c.size, c.seed));
    EXPECT_EQ(names_in(out), std::set<std::string>{"cloud.las"});
  }
}

TEST_F(ResumeTest, AFailureBeforeAnyNewByteKeepsTheUnfinishedFile) {
  auto pool = phase_pool();
  const std::uint64_t kept = cut_first_attempt(pool);
  srv.add_fault(fake::Fault::answer("GET storage", 403, "<Error>AccessDenied</Error>"));
  EXPECT_FALSE(download_file_async(pool, settings.baseUrl, record(), out, hed, 0, false));
  EXPECT_EQ(std::filesystem::file_size(kept_pair().data), kept);
  ASSERT_TRUE(download_file_async(pool, settings.baseUrl, record(), out, hed, 0, false));
  EXPECT_EQ(last_storage_get().header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(slurp(out / "cloud.las") == bytes);
}

TEST_F(ResumeTest, BlockingDownloadContinuesACutTransferToo) {
  srv.add_fault(fake::Fault::cut_at_percent("GET storage", 60));
  EXPECT_THROW(download_file(net, settings.baseUrl, record(), out, hed, 0, false), http::TransportError);
  EXPECT_EQ(unfinished().size(), 2u);
  download_file(net, settings.baseUrl, record(), out, hed, 0, false);
  EXPECT_TRUE(last_storage_get().has_header("Range"));
  EXPECT_TRUE(slurp(out / "cloud.las") == bytes);
  EXPECT_EQ(names_in(out), std::set<std::string>{"cloud.las"});
}

TEST_F(ResumeTest, OnlyAWholeFreshPairIsKeptForALaterAttempt) {
  auto pool = phase_pool();
  cut_first_attempt(pool);
  const auto files = kept_pair();
  EXPECT_TRUE(is_resumable_partial(files.data, settings.partial_max_age_days));
  EXPECT_TRUE(is_resumable_partial(files.record, settings.partial_max_age_days));
  EXPECT_FALSE(is_resumable_partial(out / agent_temp_name(), settings.partial_max_age_days));

  // Not written for longer than the setting allows: both are stale.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  set_file_times(files.data, now - static_cast<std::int64_t>((settings.partial_max_age_days + 1) * 86400));
  EXPECT_FALSE(is_resumable_partial(files.data, settings.partial_max_age_days));
  EXPECT_FALSE(is_resumable_partial(files.record, settings.partial_max_age_days));
  set_file_times(files.data, now);

  // A record whose file is gone, or a file whose record is not one, is kept by nothing.
  const std::string record_text = slurp(files.record);
  spit(files.record, "{\"kind\":\"unfinished download\"");
  EXPECT_FALSE(is_resumable_partial(files.data, settings.partial_max_age_days));
  spit(files.record, record_text);
  std::filesystem::remove(files.data);
  EXPECT_FALSE(is_resumable_partial(files.record, settings.partial_max_age_days));
}

TEST_F(ResumeTest, SmallDocumentsLeaveNothingBehindAndClearAnEarlierPair) {
  auto pool = phase_pool();
  cut_first_attempt(pool);
  // The document shrinks below the resumable size: its download clears the old pair.
  srv.update_document(uuid, "now a small file", "2026-06-01T00:00:00Z");
  srv.add_fault(fake::Fault::cut_at_percent("GET storage", 50));
  EXPECT_FALSE(download_file_async(pool, settings.baseUrl, record(), out, hed, 0, false));
  EXPECT_TRUE(names_in(out).empty());
  ASSERT_TRUE(download_file_async(pool, settings.baseUrl, record(), out, hed, 0, false));
  EXPECT_EQ(slurp(out / "cloud.las"), "now a small file");
  EXPECT_EQ(names_in(out), std::set<std::string>{"cloud.las"});
}

TEST_F(ResumeTest, TheUnfinishedFilesGetFreshNamesAtEveryFreshStart) {
  auto pool = phase_pool();
  cut_first_attempt(pool);
  const PartialFiles first = kept_pair();
  std::filesystem::remove(out / first.data);
  std::filesystem::remove(out / first.record);
  cut_first_attempt(pool);
  const PartialFiles second = kept_pair();
  EXPECT_NE(first.data, second.data);
  EXPECT_NE(first.record, second.record);
}

TEST_F(ResumeTest, ALinkAtAnUnfinishedNameIsNeverWrittenThrough) {
  test::TempDir outside;
  const std::filesystem::path victim = outside.path() / "victim";
  struct Case {
    const char* name;
    bool cut_first;                                              // a cut attempt leaves a pair first
    std::function<void(const PartialFiles& kept)> plant;         // puts the links in place
  };
  const auto passed_over = [&] {
    std::size_t n = 0;
    for (const auto& l : log.lines())
      n += l.starts_with("WARNING - download: ") && l.ends_with(" is not a regular file: passed over, never written or followed");
    return n;
  };
  const std::vector<Case> cases = {
      // A link of the agent's shape beside the target, whatever it is meant to be.
      {"link at a temporary name", false,
       [&](const PartialFiles&) { std::filesystem::create_symlink(victim, out / agent_temp_name()); }},
      // The kept file swapped for a link after the cut: its record still names it.
      {"kept file swapped for a link", true,
       [&](const PartialFiles& kept) {
         std::filesystem::remove(kept.data);
         std::filesystem::create_symlink(victim, kept.data);
       }},
      // A record planted beside the target that names a link as the unfinished file.
      {"planted record naming a link", false,
       [&](const PartialFiles&) {
         const std::string link = agent_temp_name();
         std::filesystem::create_symlink(victim, out / link);
         const PartialVersion v{uuid, text_or_empty(record(), "timestamp"), kBig, "cloud.las", "\"v1\"", link};
         spit(out / agent_temp_name(), partial_version_text(v));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
    spit(victim, "outside");
    auto pool = phase_pool();
    PartialFiles kept;
    if (c.cut_first) {
      cut_first_attempt(pool);
      kept = kept_pair();
    }
    srv.clear_faults();
    c.plant(kept);
    const std::size_t warned = passed_over();
    ASSERT_TRUE(download_file_async(pool, settings.baseUrl, record(), out, hed, 0, false));
    EXPECT_EQ(slurp(victim), "outside");
    EXPECT_TRUE(slurp(out / "cloud.las") == bytes);
    EXPECT_FALSE(std::filesystem::is_symlink(out / "cloud.las"));
    EXPECT_GT(passed_over(), warned) << "one WARNING names what was passed over";
    EXPECT_FALSE(last_storage_get().has_header("Range")) << "nothing is continued through a link";
  }
}

TEST_F(ResumeTest, TransfersOfOnePhaseReuseTheirStorageConnection) {
  auto pool = phase_pool();
  for (int i = 0; i < 4; ++i) {
    const std::string id = srv.add_document(folder, "f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    ASSERT_TRUE(download_file_async(pool, settings.baseUrl, srv.document(id)->record(), out, hed, 0, false));
  }
  std::set<int> ports;
  for (const auto& e : srv.journal("GET storage")) ports.insert(e.peer_port);
  EXPECT_EQ(ports.size(), 1u) << "one kept connection serves one transfer after the other";
  // Whatever connection carries them, no service header reaches a storage address.
  for (const auto& e : srv.journal("GET storage")) {
    EXPECT_FALSE(e.has_header("Authorization"));
    for (const auto& [name, value] : e.headers) EXPECT_TRUE(name == "Host" || name == "host") << name;
  }
}

TEST(ResumeRule, OnlyTheSameVersionUnderAStrongEtagMayContinue) {
  const ordered_json doc = {{"uuid", "d1"}, {"name", "cloud.las"}, {"timestamp", "2026-05-03T08:15:30Z"},
                            {"filesize", kBig}};
  const PartialVersion same{"d1", "2026-05-03T08:15:30Z", kBig, "cloud.las", "\"v1\"", agent_temp_name()};
  struct Case {
    const char* name;
    std::function<void(PartialVersion&)> change;
    std::uint64_t offset;
  };
  const std::vector<Case> cases = {
      {"strong ETag, same version", [](PartialVersion&) {}, 4096},
      {"no ETag", [](PartialVersion& v) { v.validator.clear(); }, 0},
      {"weak ETag", [](PartialVersion& v) { v.validator = "W/\"v1\""; }, 0},
      {"unquoted ETag", [](PartialVersion& v) { v.validator = "v1"; }, 0},
      {"other size", [](PartialVersion& v) { v.filesize = kBig + 1; }, 0},
      {"other timestamp", [](PartialVersion& v) { v.timestamp = "2026-05-03T08:15:31Z"; }, 0},
      {"other uuid", [](PartialVersion& v) { v.uuid = "d2"; }, 0},
      {"other local name", [](PartialVersion& v) { v.name = "other.las"; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartialVersion kept = same;
    c.change(kept);
    EXPECT_EQ(resume_offset(kept, 4096, doc, "cloud.las"), c.offset);
  }
  EXPECT_EQ(resume_offset(std::nullopt, 4096, doc, "cloud.las"), 0u);

  // The answer to the range request: only the very tag the kept bytes were written under.
  struct Answer {
    const char* kept;
    std::optional<std::string> answered;
    bool continues;
  };
  const std::vector<Answer> answers = {
      {"\"v1\"", "\"v1\"", true},     {"\"v1\"", "\"v2\"", false}, {"\"v1\"", std::nullopt, false},
      {"\"v1\"", "W/\"v1\"", false},  {"", std::nullopt, false},      {"W/\"v1\"", "W/\"v1\"", false},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(std::string(a.kept) + " / " + a.answered.value_or("(none)"));
    EXPECT_EQ(http::continues_kept_bytes(a.kept, a.answered), a.continues);
  }
}

TEST_F(ResumeTest, WithoutAStrongEtagACutTransferStartsAgainFromZero) {
  // The storage names no strong validator: a cloud edit that keeps the size and the listed
  // timestamp cannot be told from the kept bytes, so they are never joined to new ones.
  for (const auto kind : {fake::Options::StorageEtag::None, fake::Options::StorageEtag::Weak}) {
    SCOPED_TRACE(kind == fake::Options::StorageEtag::None ? "no ETag" : "weak ETag");
    srv.update_document(uuid, pattern(kBig, 1), "2026-05-03T08:15:30Z");
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
    srv.set_storage_etag(kind);
    auto pool = phase_pool();
    srv.add_fault(fake::Fault::cut_at_percent("GET storage", 60));
    EXPECT_FALSE(download_file_async(pool, settings.baseUrl, record(), out, hed, 0, false));
    EXPECT_TRUE(unfinished().empty()) << "nothing is kept that could not be continued";

    srv.update_document(uuid, pattern(kBig, 5), "2026-05-03T08:15:30Z");
    srv.clear_faults();
    srv.clear_journal();
    ASSERT_TRUE(download_file_async(pool, settings.baseUrl, record(), out, hed, 0, false));
    EXPECT_FALSE(last_storage_get().has_header("Range"));
    EXPECT_TRUE(slurp(out / "cloud.las") == pattern(kBig, 5));
    EXPECT_EQ(names_in(out), std::set<std::string>{"cloud.las"});
  }
  srv.set_storage_etag(fake::Options::StorageEtag::Strong);
}

TEST_F(ResumeTest, KeptBytesWithoutAStrongValidatorAreNeverContinued) {
  // A record left by a run that kept bytes without a validator: the next attempt asks for the
  // whole body and replaces them.
  auto pool = phase_pool();
  cut_first_attempt(pool);
  const auto files = kept_pair();
  auto version = parse_partial_version(slurp(files.record));
  ASSERT_TRUE(version);
  ASSERT_FALSE(version->validator.empty());
  version->validator.clear();
  spit(files.record, partial_version_text(*version));
  srv.update_document(uuid, pattern(kBig, 6), "2026-05-03T08:15:30Z");
  srv.clear_journal();
  ASSERT_TRUE(download_file_async(pool, settings.baseUrl, record(), out, hed, 0, false));
  EXPECT_FALSE(last_storage_get().has_header("Range"));
  EXPECT_TRUE(slurp(out / "cloud.las") == pattern(kBig, 6));
}

}  // namespace zarvo
