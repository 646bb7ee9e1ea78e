/*
 * Runs one scenario described in JSON against a real agent process and a fake cloud server, and
 * turns broken expectations into gtest results. run() builds a Run, whose go() lays out a work
 * folder, applies the first changes, starts the agent and then takes the iterations one by one.
 * For each iteration it applies actions, waits for an ending log line, cuts out that iteration's
 * log lines and requests, takes a snapshot and only then evaluates the checks. Failed checks pile
 * up in Run::failures and let the run go on, while a thrown Broken ends it and a thrown
 * Unsupported skips the test. Two helper threads may work alongside: a loopback text feed and
 * writers that keep rewriting local files.
 */
#include "runner.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <algorithm>
#include <iomanip>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "agent_process.h"
#include "fake_infrakit.h"
#include "tray_driver.h"

namespace zarvo::scenario {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path cases_dir() { return fs::path(ZARVO_SOURCE_DIR) / "tests" / "scenarios" / "cases"; }
fs::path sites_dir() { return fs::path(ZARVO_SOURCE_DIR) / "tests" / "scenarios" / "sites"; }

namespace {

// Reads in binary mode, so the bytes can be compared one for one with what a scenario expects. A
// file that cannot be opened throws a plain runtime_error, which run() reports as "the scenario
// stopped" and not as a broken scenario.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file and first makes the folders above it, so a scenario can name a deep path
// without creating its folders beforehand.
void spit(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A scenario's problem: a broken file or an action that cannot be carried out. It ends the
// run; broken expectations do not.
struct Broken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An action this machine cannot carry out (for example a lock without the right to set it):
// the scenario is skipped with the reason.
struct Unsupported : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sets or clears the immutable flag of `p`: an entry that nothing, not even its owner, can
// remove or rename until the flag is cleared. Needs the right to set the flag.
void set_immutable(const fs::path& p, bool on) {
  // Read access is enough for the flag calls, and O_NONBLOCK keeps the open from hanging on an
  // entry such as a FIFO that has no writer.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Broken("cannot open " + p.string());
  int flags = 0;
  // The flags are read, changed and written back, so the entry's other flags survive. The && chain
  // matters: when the read fails nothing is written, since `flags` would then hold no real value.
  const bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  // Saved before close(), which may overwrite errno. The value means something only when `ok` is
  // false.
  const int err = errno;
  ::close(fd);
  // Unsupported and not Broken: a missing right or a file system without this flag makes run()
  // skip the test instead of failing it.
  if (!ok) throw Unsupported("cannot " + std::string(on ? "lock " : "unlock ") + p.string() + ": " + std::strerror(err));
}

// Makes the folder `p` read-only or writable again: no entry can be made, removed or renamed in
// it. Run as root, mode bits stop nothing, so there it is the immutable flag.
void set_read_only(const fs::path& p, bool on) {
  if (::geteuid() == 0) return set_immutable(p, on);
  // Turning the lock off sets 0755 whatever the mode was before; the earlier mode is not
  // remembered.
  if (::chmod(p.c_str(), on ? 0555 : 0755) != 0)
    throw Broken("cannot change the mode of " + p.string() + ": " + std::strerror(errno));
}

// ---------------------------------------------------------------------------------------
// The GNSS text feed of the machine-control software: every connection gets the text once,
// then the connection is closed. A feed given as a list of pieces writes them 200 ms apart,
// as one that writes its line in parts does.

class GnssFeed {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname() then tells which one it was. The
  // socket already listens when the constructor returns, so a client that connects before serve()
  // first polls waits in the backlog. The thread starts last, because it uses the socket and the
  // pieces from its first step.
  explicit GnssFeed(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw Broken("the GNSS feed cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the close, so serve() never polls a descriptor that is gone. It takes up
  // to one poll time-out, or the rest of the connection being served.
  ~GnssFeed() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms time-out brings the loop back to look at stop_ even when nobody connects;
      // without it the destructor's join could wait for good. Time-outs and poll errors both just
      // start the next round.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      for (std::size_t i = 0; i < pieces_.size(); ++i) {
        // The pause lies between pieces only: one piece goes out at once, three pieces take about
        // 400 ms. Connections are served one after another, so a second client waits that long
        // too.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // MSG_NOSIGNAL matters when the client has already hung up: a plain send would raise
        // SIGPIPE and by default end the whole test process. The result is ignored, as a client
        // may leave early.
        ssize_t sent = ::send(c, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL);
        (void)sent;
      }
      ::close(c);
      // Counted after the close, so connections() tells how many were served to the end, not how
      // many were accepted.
      ++connections_;
    }
  }

  std::vector<std::string> pieces_;
  int fd_ = -1;
  int port_ = 0;
  // The owner's thread sets stop_ and reads connections_, while serve() does the opposite on its
  // own thread; both are atomic for that reason and need no lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A loopback port where nothing listens: the feed of a PC whose NAVI is not running.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw Broken("no free loopback port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------------------
// A program that keeps rewriting one file, as the machine-control software rewrites its
// PointsAndLines.xml every second or two: every `every` it writes the next version in place
// (no new file, no truncation first, so a reader can meet a mix of two versions), in `pieces`
// writes `piece_pause` apart. Version n is the template with "{version}" replaced by n as six
// digits, so versions of a fixed template all have one size. Every version begun is kept,
// for the check that a copy holds one whole version.

class Rewriter {
 public:
  // At least one piece is enforced here because write() divides by pieces_. The first version is
  // written on the caller's thread, before the writer thread exists.
  Rewriter(fs::path path, std::string text, std::chrono::milliseconds every, int pieces,
           std::chrono::milliseconds piece_pause)
      : path_(std::move(path)), text_(std::move(text)), every_(every), pieces_(std::max(1, pieces)),
        piece_pause_(piece_pause) {
    // Without the placeholder all versions would be the same bytes, and a check could not tell
    // which version a copy holds.
    if (text_.find("{version}") == std::string::npos) throw Broken("a rewritten file's bytes need \"{version}\"");
    write(version(++count_));  // the first version is there when the action returns
    thread_ = std::thread([this] { run(); });
  }
  ~Rewriter() { stop(); }

  // May be called more than once: the "stop_writing" action calls it and the destructor calls it
  // again, where joinable() makes the second join a no-op. A version under way is carried through
  // all its pieces first, so after the return nothing more is written to the file.
  void stop() {
    {
      // stop_ changes under the mutex so that pause() cannot test it, miss the notification and
      // then sleep its full time. The lock ends before the join, because the writer thread needs
      // the same mutex to finish; holding it would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Every version begun so far, first one first.
  std::vector<std::string> versions() const {
    // Returns a copy made under the lock, as the writer thread may append at the same time and
    // move the vector's storage.
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

 private:
  // Fills in every occurrence of the placeholder. Version 12 becomes "000012", so each
  // nine-character placeholder shrinks to six and a 100-byte template with one of them gives 97
  // bytes. From version 1000000 on the number needs a seventh digit and the size grows.
  std::string version(int n) const {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", n);
    std::string s = text_;
    for (auto at = s.find("{version}"); at != std::string::npos; at = s.find("{version}", at))
      s.replace(at, 9, digits);
    return s;
  }

  // Waits `d` unless stopped; false once stopped.
  bool pause(std::chrono::milliseconds d) {
    // wait_for with a predicate returns the predicate's value, so a spurious wake-up goes on
    // waiting and only a set stop_ ends the wait early.
    std::unique_lock<std::mutex> lock(mutex_);
    return !cv_.wait_for(lock, d, [this] { return stop_; });
  }

  void write(const std::string& bytes) {
    {
      // The version is recorded before its first byte reaches the file. Done the other way round,
      // a reader could copy a version that versions() does not know yet, and a good copy would
      // look like a mix.
      std::lock_guard<std::mutex> lock(mutex_);
      written_.push_back(bytes);
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the folder went away: the checks say what the agent made of that
    // Rounded up, so the pieces cover all bytes: 10 bytes in 3 pieces give a piece of 4 and writes
    // of 4, 4 and 2. More pieces than bytes give one byte per write.
    const std::size_t piece = (bytes.size() + pieces_ - 1) / pieces_;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // Sleeps before every piece but the first, which leaves the file with a new beginning and an
      // old end for that time. The sleep does not look at stop_, so stop() waits for the remaining
      // pieces.
      if (at > 0 && piece_pause_.count() > 0) std::this_thread::sleep_for(piece_pause_);
      const std::size_t n = std::min(piece, bytes.size() - at);
      // Writes at an explicit offset over the old bytes. An error or a short write gives up the
      // rest of this version; the next one starts again at offset 0.
      if (::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) break;
    }
    const int cut = ::ftruncate(fd, static_cast<off_t>(bytes.size()));  // a shorter version ends here
    (void)cut;
    ::close(fd);
  }

  // Waits first, since the constructor has already written version 1. The distance between two
  // starts is every_ plus the time the write itself takes.
  void run() {
    while (pause(every_)) write(version(++count_));
  }

  const fs::path path_;
  const std::string text_;
  const std::chrono::milliseconds every_;
  const int pieces_;
  const std::chrono::milliseconds piece_pause_;
  // Needs no lock: the constructor uses it before the thread starts, and from then on only the
  // writer thread does.
  int count_ = 0;
  // Guards stop_ and written_. It is mutable so that the const versions() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::string> written_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// Times: the agent runs with TZ=UTC, so a file's local wall-clock time is its UTC time.

std::int64_t parse_wall_clock(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) throw Broken("\"" + text + "\" is not a date and time of the form 2024-05-03T10:15:30");
  return static_cast<std::int64_t>(::timegm(&tm));
}

// The inverse of parse_wall_clock(), also in UTC: 1714731330 gives "2024-05-03T10:15:30". Failure
// messages and snapshots use it, so times there read as they are written in a scenario.
std::string format_wall_clock(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Whole seconds only; the fraction is dropped, which lets times be compared with the ones in a
// scenario. stat() follows links, so for a link this is the time of its target.
std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw Broken("cannot stat " + p.string());
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// The file clock may count from another epoch than the system clock, so the wanted time is first
// expressed as a distance from now and that distance is added to the file clock's now.
void set_mtime(const fs::path& p, std::int64_t t) {
  auto ft = fs::file_time_type::clock::now() +
            std::chrono::duration_cast<fs::file_time_type::duration>(
                std::chrono::system_clock::from_time_t(static_cast<std::time_t>(t)) - std::chrono::system_clock::now());
  fs::last_write_time(p, ft);
  // last_write_time goes through two clocks; settle on the exact second.
  const std::int64_t got = mtime_of(p);
  // The two clocks are read at slightly different moments, so the first try can land in a
  // neighbouring second. If it gave t - 1, the file is moved by one second more.
  if (got != t) fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(t - got));
}

// ---------------------------------------------------------------------------------------
// The bytes of a file or document: "content" (text), "base64", "size" (generated), or
// "file" (relative to this folder).

std::string decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(), text.size(), " \n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw Broken("\"" + text.substr(0, 40) + "\" is not base64");
  out.resize(len);
  return out;
}

// In a check, "size" alone asks for the size only.
bool has_content(const ordered_json& j) { return j.contains("content") || j.contains("base64") || j.contains("file"); }

// A bare string is its own bytes. In an object the first member found in the order content,
// base64, file, size wins, so a "size" next to "content" generates nothing; a check can therefore
// give both and have each compared.
std::string bytes_of(const ordered_json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.contains("content")) return j["content"].get<std::string>();
  if (j.contains("base64")) return decode_base64(j["base64"].get<std::string>());
  if (j.contains("file")) return slurp(fs::path(ZARVO_SOURCE_DIR) / "tests" / "scenarios" / j["file"].get<std::string>());
  if (j.contains("size")) {
    const auto n = j["size"].get<std::size_t>();
    std::string s(n, '\0');
    // The letters depend on the index alone, so the same size always yields the same bytes and a
    // check can rebuild what an action wrote. They begin "AHO", and the i / 251 term shifts the
    // cycle by one letter every 251 bytes, so that blocks at different places differ.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
    return s;
  }
  throw Broken("no bytes (content, base64, size or file) in " + j.dump());
}

// A member of a scenario object, or an empty list when it is absent.
const ordered_json& member(const ordered_json& j, const char* key) {
  static const ordered_json empty = ordered_json::array();
  auto it = j.find(key);
  return it == j.end() ? empty : *it;
}

// ---------------------------------------------------------------------------------------
// Log line matchers: {"level"|"log": LEVEL, "message"|"prefix"|"contains": TEXT}.

struct LineMatch {
  std::string level;
  enum { Exact, Prefix, Contains } kind = Exact;
  std::string text;

  bool operator()(const e2e::LogLine& l) const {
    // An empty level stands for any level, so a matcher given without one looks at the message
    // alone.
    if (!level.empty() && l.level != level) return false;
    switch (kind) {
      case Exact: return l.message == text;
      case Prefix: return l.message.starts_with(text);
      case Contains: return l.message.find(text) != std::string::npos;
    }
    return false;
  }
  std::string describe() const {
    // Indexed by `kind`, so the entries must stay in the order of the enum: Exact, Prefix,
    // Contains. A prefix matcher for INFO reads: INFO starting with "Toughpad: ".
    const char* how[] = {"", "starting with ", "containing "};
    return level + " " + how[kind] + "\"" + text + "\"";
  }
};

// ---------------------------------------------------------------------------------------

struct Snapshot {
  std::string pc;     // one line per entry below the data root
  std::string cloud;  // folders, documents, equipment and logpoints
};

// Holds everything one scenario needs from set-up to clean-up. It keeps a reference to the
// scenario, which must outlive it, and go() is meant to be called once, since positions, snapshots
// and failures carry on from one iteration to the next.
class Run {
 public:
  Run(std::string name, const ordered_json& scenario) : name_(std::move(name)), sc_(scenario) {}
  // The writers stop first, so that nothing changes files during the clean-up. The locks come off
  // here, in the body, because the members, among them the work folder, are destroyed only
  // afterwards. Errors are swallowed one entry at a time: a path may be gone by now, the others
  // must still be freed, and an exception leaving a destructor would end the process.
  ~Run() {
    rewriters_.clear();
    for (const auto& p : locked_) try {
        set_immutable(p, false);
      } catch (const std::exception&) {
      }
    for (const auto& p : read_only_) try {
        set_read_only(p, false);
      } catch (const std::exception&) {
      }
  }

  // Failures of expectations, in order; empty when every check held.
  std::vector<std::string> failures;

  void go();

 private:
  // --- set-up
  void set_up_site();
  void start_agent();
  std::string subst(std::string s) const;

  // --- steps
  void apply(const ordered_json& action);
  std::size_t wait_for(const std::vector<LineMatch>& until, std::size_t from, double limit, std::size_t* at);
  void check(const ordered_json& c);
  Snapshot snapshot() const;
  // Counts the versions begun so far for each rewritten file. go() stores one such map per
  // iteration, which later tells versions from before and after that moment apart.
  std::map<fs::path, std::size_t> versions_written() const {
    std::map<fs::path, std::size_t> n;
    for (const auto& [p, w] : rewriters_) n[p] = w->versions().size();
    return n;
  }

  // --- helpers
  void fail(const std::string& what) { failures.push_back(where_ + what); }
  std::string project_uuid(const std::string& name) const;
  struct CloudPath {
    std::string project, folder, name;  // "Site A:/a/b/c.txt" -> Site A, /a/b, c.txt
  };
  CloudPath cloud_path(const std::string& at) const;
  // Placeholders are filled in first. A relative path lands below the data root, but an absolute
  // one replaces it, as operator/ of a path does; "{root}/a" therefore names the same file as "a"
  // when the work folder's path is absolute.
  fs::path local(const std::string& rel) const { return data_root() / fs::path(subst(rel)); }
  fs::path data_root() const { return wd_->path() / "data-root"; }
  LineMatch matcher(const ordered_json& j) const;
  std::vector<LineMatch> matchers(const ordered_json& j) const;
  std::string log_tail(std::size_t n = 60) const;

  std::string name_;
  const ordered_json& sc_;
  std::string user_, password_, sn_, interval_;
  // The order of these members matters: they are destroyed last to first, so the agent goes before
  // the tray driver, the feed, the server and finally the work folder it has been using.
  std::unique_ptr<e2e::Workdir> wd_;
  std::unique_ptr<fake::Server> srv_;
  std::unique_ptr<GnssFeed> gnss_;
  std::unique_ptr<TrayDriver> tray_;
  std::unique_ptr<e2e::AgentProcess> agent_;
  // Epoch seconds of the latest start of the agent. A restart moves it forward, so "written" in a
  // file check then means written since the restart.
  std::int64_t started_ = 0;
  // Put in front of every failure, for example "iteration 2: ". It stays empty during set-up.
  std::string where_;
  std::vector<fs::path> locked_;  // unlocked when the run ends
  std::vector<fs::path> read_only_;  // made writable when the run ends
  std::map<fs::path, std::unique_ptr<Rewriter>> rewriters_;  // files being rewritten, by path
  // Per rewritten file, the versions begun by the agent's start [0] and by the end of iteration k [k].
  std::vector<std::map<fs::path, std::size_t>> written_at_end_;

  // The current iteration: its log lines and its requests.
  std::vector<e2e::LogLine> lines_;
  std::vector<fake::JournalEntry> journal_;
  std::vector<Snapshot> snapshots_;  // [0]: before the agent started, [k]: after iteration k
};

// Needs user_ and sn_ to be set. With the serial SC0001 and a user whose part before the "@" is
// op1, "{device}" becomes "/00 ZARVO-PILOT-DATA/op1_SC0001". "{root}" stays as it is until the
// work folder exists.
std::string Run::subst(std::string s) const {
  const std::string shortname = user_.substr(0, user_.find('@'));
  const std::pair<std::string, std::string> vars[] = {
      {"{device}", "/00 ZARVO-PILOT-DATA/" + shortname + "_" + sn_},
      {"{user}", shortname},
      {"{sn}", sn_},
      {"{root}", wd_ ? data_root().string() : std::string("{root}")}};
  // The search goes on behind the inserted value. Starting again at the same place would never end
  // for a value that contains its own key, which is the case for "{root}" before there is a work
  // folder.
  for (const auto& [key, value] : vars)
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
      s.replace(at, key.size(), value);
  return s;
}

std::string Run::project_uuid(const std::string& name) const {
  auto p = srv_->project_by_name(name);
  if (!p) throw Broken("the cloud has no project \"" + name + "\"");
  return p->uuid;
}

// Splits at the first colon, so a project name cannot contain one, and at the last slash of the
// rest. "Site A:/c.txt" gives the folder "/" and the name c.txt.
Run::CloudPath Run::cloud_path(const std::string& at_raw) const {
  const std::string at = subst(at_raw);
  const auto colon = at.find(':');
  // The length is tested before at[colon + 1] is read, so a text that ends in its colon is refused
  // and not read past its end.
  if (colon == std::string::npos || colon + 1 >= at.size() || at[colon + 1] != '/')
    throw Broken("\"" + at + "\" is not of the form \"Project:/folder/path/name\"");
  CloudPath cp;
  cp.project = at.substr(0, colon);
  const std::string path = at.substr(colon + 1);
  const auto slash = path.rfind('/');
  cp.folder = slash == 0 ? "/" : path.substr(0, slash);
  cp.name = path.substr(slash + 1);
  return cp;
}

// Both spellings of the level are taken, and "log" wins when both are there. Of the three text
// members the first one present decides the kind, in the order message, prefix, contains.
// Placeholders are replaced in the text, not in the level.
LineMatch Run::matcher(const ordered_json& j) const {
  LineMatch m;
  if (j.contains("level")) m.level = j["level"].get<std::string>();
  if (j.contains("log")) m.level = j["log"].get<std::string>();
  if (j.contains("message")) {
    m.text = j["message"].get<std::string>();
  } else if (j.contains("prefix")) {
    m.kind = LineMatch::Prefix;
    m.text = j["prefix"].get<std::string>();
  } else if (j.contains("contains")) {
    m.kind = LineMatch::Contains;
    m.text = j["contains"].get<std::string>();
  } else {
    throw Broken("a log line needs \"message\", \"prefix\" or \"contains\": " + j.dump());
  }
  m.text = subst(m.text);
  return m;
}

// Takes one matcher or a list of them; wait_for() treats a list as alternatives, any of which will
// do.
std::vector<LineMatch> Run::matchers(const ordered_json& j) const {
  std::vector<LineMatch> out;
  if (j.is_array())
    for (const auto& e : j) out.push_back(matcher(e));
  else
    out.push_back(matcher(j));
  return out;
}

// Reads the log afresh, not lines_, so a failure message also shows what was logged since the last
// look.
std::string Run::log_tail(std::size_t n) const {
  auto lines = wd_->log_lines();
  std::string out;
  // The comparison keeps the unsigned subtraction from wrapping: with n = 60, 10 lines start at 0
  // and 100 lines start at 40.
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
    out += lines[i].time + " " + lines[i].level + " " + lines[i].message + "\n";
  return out;
}

// ---------------------------------------------------------------------------------------

void Run::set_up_site() {
  const ordered_json& agent = sc_.at("agent");
  // These come before everything else because subst() builds its values from them, and the seed
  // and the file paths below all pass through it.
  user_ = agent.value("user", "op1@example.com");
  password_ = agent.value("password", "pw");
  sn_ = agent.value("serial", "SC0001");
  interval_ = std::to_string(agent.value("interval", 4));

  wd_ = std::make_unique<e2e::Workdir>();
  srv_ = std::make_unique<fake::Server>();

  // The site first, then what the scenario adds to it.
  std::vector<ordered_json> parts;
  // The site and the scenario have the same members and go through the same loop. As the scenario
  // comes second, its file replaces one of the site's at the same path.
  if (sc_.contains("site")) parts.push_back(ordered_json::parse(slurp(sites_dir() / sc_["site"].get<std::string>())));
  parts.push_back(sc_);
  for (const auto& part : parts) {
    if (part.contains("seed")) {
      try {
        // Placeholders are replaced in the dumped JSON text, so they work in names and values at
        // any depth. The replacements go in unescaped and so must not hold quotes or backslashes.
        srv_->seed_json(subst(part["seed"].dump()));
      } catch (const std::invalid_argument& e) {
        throw Broken(std::string("the seed is refused: ") + e.what());
      }
    }
    for (const auto& [rel, spec] : member(part, "pc_files").items()) {
      const fs::path p = local(rel);
      spit(p, bytes_of(spec));
      // The time is set after the write, which would otherwise overwrite it. A file given as a
      // bare string has no place for one and keeps the time of writing.
      if (spec.is_object() && spec.contains("mtime")) set_mtime(p, parse_wall_clock(spec["mtime"].get<std::string>()));
    }
    for (const auto& rel : member(part, "pc_folders"))
      fs::create_directories(local(rel.get<std::string>()));
    if (part.contains("gnss")) {
      // A later part decides alone: it replaces the site's feed, and an explicit null takes it
      // away, which leaves the agent with a closed port further down. A part without "gnss" leaves
      // the feed as it was.
      gnss_.reset();
      if (part["gnss"].is_array())
        gnss_ = std::make_unique<GnssFeed>(part["gnss"].get<std::vector<std::string>>());
      else if (!part["gnss"].is_null())
        gnss_ = std::make_unique<GnssFeed>(std::vector<std::string>{part["gnss"].get<std::string>()});
    }
  }

  fs::copy_file(srv_->ca_pem_path(), wd_->path() / "amazon_cert.pem");
  // "converter": true puts the stand-in DG1 converter where the agent looks for it.
  if (agent.value("converter", false)) {
    const fs::path to = wd_->path() / "convert" / "ZarvoConvertLandxmlDg1";
    fs::create_directories(to.parent_path());
    fs::copy_file(ZARVO_FAKE_CONVERTER, to);
  }
  spit(wd_->path() / "config.txt", user_ + ";" + password_ + ";" + interval_);
  auto& env = wd_->env;
  env["ZARVO_BASE_URL"] = srv_->base_url();
  env["ZARVO_SERIAL"] = sn_;
  env["ZARVO_GNSS_PORT"] = std::to_string(gnss_ ? gnss_->port() : closed_port());
  env["ZARVO_ORGANIZATION_UUID"] = agent.value("organization", "9c1d0e4a-0000-4000-8000-00000000a11c");
  env["TZ"] = "UTC";
  // Set after the defaults above, so a scenario can override any of them.
  for (const auto& [k, v] : member(agent, "env").items()) env[k] = v.get<std::string>();
}

// Used for the first start and for every restart; arguments and display are read from the scenario
// each time, while the environment in the work folder keeps what earlier steps put there.
void Run::start_agent() {
  std::vector<std::string> args;
  for (const auto& a : member(sc_.at("agent"), "args")) args.push_back(a.get<std::string>());
  if (sc_.at("agent").value("display", "offscreen") == "xvfb") {
    tray_ = std::make_unique<TrayDriver>(wd_->path());
    // The driver gets the environment before the process is started with it, and attaches only
    // afterwards, since it needs the process id.
    tray_->prepare(wd_->env);
  }
  // Taken before the process exists, so that what the agent writes does not count as older than
  // the run.
  started_ = static_cast<std::int64_t>(std::time(nullptr));
  agent_ = std::make_unique<e2e::AgentProcess>(*wd_, args);
  if (tray_) tray_->attach(agent_->pid());
}

// Carries out one action. The first of the members cloud, pc, agent and tray that is present picks
// the group, and its value picks the action. Whatever cannot be done as described throws and ends
// the run, because the checks after it would judge a state the scenario never meant.
void Run::apply(const ordered_json& a) {
  if (a.contains("cloud")) {
    const std::string what = a["cloud"].get<std::string>();
    if (what == "fault") {
      fake::Fault f;
      f.endpoint = a.at("endpoint").get<std::string>();
      const std::string kind = a.value("kind", "status");
      const std::map<std::string, fake::Fault::Kind> kinds = {{"status", fake::Fault::Kind::Status},
                                                              {"not_json", fake::Fault::Kind::NotJson},
                                                              {"delay", fake::Fault::Kind::Delay},
                                                              {"close", fake::Fault::Kind::Close},
                                                              {"truncate", fake::Fault::Kind::Truncate},
                                                              {"short_length", fake::Fault::Kind::ShortLength},
                                                              {"short_unframed", fake::Fault::Kind::ShortUnframed},
                                                              {"short_chunked", fake::Fault::Kind::ShortChunked},
                                                              {"trickle", fake::Fault::Kind::Trickle},
                                                              {"redirect", fake::Fault::Kind::Redirect},
                                                              {"address", fake::Fault::Kind::Address}};
      // Tested here so that a misspelt kind is named in the failure; kinds.at() alone would only
      // report a missing key.
      if (!kinds.count(kind)) throw Broken("unknown fault kind \"" + kind + "\"");
      f.kind = kinds.at(kind);
      f.status = a.value("status", 500);
      if (a.contains("body")) f.body = a["body"].get<std::string>();
      f.delay = a.value("delay", 0.0);
      f.cut_after = a.value("cutAfter", std::size_t{0});
      // Falls back to the value the Fault starts with, so the default rate is kept in one place.
      f.rate = a.value("rate", f.rate);
      f.location = a.value("location", "");
      f.times = a.value("times", 1);
      // "nth" counts from 1 and skip is the number of requests let through first: nth 3 gives skip
      // 2, and the default 1 skips none.
      f.skip = a.value("nth", 1) - 1;
      f.uuid = a.value("uuid", "");
      for (const auto& e : member(a, "except")) f.except.push_back(e.get<std::string>());
      if (a.contains("headers"))
        for (const auto& [k, v] : a["headers"].items()) f.headers.emplace_back(k, v.get<std::string>());
      srv_->add_fault(f);
    } else if (what == "clear_faults") {
      srv_->clear_faults();
    } else if (what == "add_document") {
      const auto cp = cloud_path(a.at("at").get<std::string>());
      // Missing folders on the way are made, so a document can be added at a path the cloud does
      // not have yet. Updating or deleting, below, needs a document that exists.
      const std::string folder = srv_->ensure_folder_path(project_uuid(cp.project), cp.folder);
      srv_->add_document(folder, cp.name, bytes_of(a), a.value("timestamp", ""), "", a.value("uuid", ""));
    } else if (what == "update_document" || what == "delete_document") {
      const auto cp = cloud_path(a.at("at").get<std::string>());
      auto doc = srv_->document_by_path(project_uuid(cp.project), cp.folder, cp.name);
      if (!doc) throw Broken("no cloud document " + subst(a["at"].get<std::string>()));
      if (what == "delete_document")
        srv_->delete_document(doc->uuid);
      else
        srv_->update_document(doc->uuid, bytes_of(a), a.value("timestamp", ""));
    } else if (what == "rename_folder") {
      const auto at = subst(a.at("at").get<std::string>());
      const auto colon = at.find(':');
      auto f = srv_->folder_by_path(project_uuid(at.substr(0, colon)), at.substr(colon + 1));
      if (!f) throw Broken("no cloud folder " + at);
      srv_->rename_folder(f->uuid, subst(a.at("name").get<std::string>()));
    } else if (what == "add_folder") {
      const auto at = subst(a.at("at").get<std::string>());
      const auto colon = at.find(':');
      srv_->ensure_folder_path(project_uuid(at.substr(0, colon)), at.substr(colon + 1));
    } else if (what == "delete_folder") {
      const auto at = subst(a.at("at").get<std::string>());
      const auto colon = at.find(':');
      auto f = srv_->folder_by_path(project_uuid(at.substr(0, colon)), at.substr(colon + 1));
      if (!f) throw Broken("no cloud folder " + at);
      srv_->delete_folder(f->uuid);
    } else {
      throw Broken("unknown cloud action \"" + what + "\"");
    }
  } else if (a.contains("pc")) {
    const std::string what = a["pc"].get<std::string>();
    fs::path p = local(a.at("path").get<std::string>());
    // A last component given as hexadecimal bytes: a name that is not UTF-8.
    if (a.contains("name_hex")) {
      const std::string hex = a["name_hex"].get<std::string>();
      std::string name;
      // Two digits make one byte, so "ff41" becomes the byte 0xFF followed by "A". An odd digit at
      // the end is dropped. Going through bytes is needed because a JSON string can only hold
      // valid Unicode.
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      p /= name;
    }
    if (what == "write") {
      spit(p, bytes_of(a));
      if (a.contains("mtime")) set_mtime(p, parse_wall_clock(a["mtime"].get<std::string>()));
    } else if (what == "append") {
      // A missing file counts as empty. The file is written anew as a whole, old bytes and new
      // ones, and not opened for appending.
      std::string old = fs::exists(p) ? slurp(p) : std::string();
      spit(p, old + bytes_of(a));
    } else if (what == "keep_writing") {
      if (p.has_parent_path()) fs::create_directories(p.parent_path());
      rewriters_[p] = std::make_unique<Rewriter>(p, bytes_of(a), std::chrono::milliseconds(a.value("every_ms", 1500)),
                                                 a.value("pieces", 2), std::chrono::milliseconds(a.value("piece_ms", 100)));
    } else if (what == "stop_writing") {
      auto it = rewriters_.find(p);
      if (it == rewriters_.end()) throw Broken("nothing keeps writing " + p.string());
      // The writer is stopped but stays in the map, because "one_of_written" checks still ask it
      // for the versions it wrote.
      it->second->stop();
    } else if (what == "mkdir") {
      fs::create_directories(p);
    } else if (what == "delete") {
      fs::remove_all(p);
    } else if (what == "link") {
      if (p.has_parent_path()) fs::create_directories(p.parent_path());
      // The target also goes through local(), so it is named from the data root and not from the
      // folder of the link. It need not exist, which allows dangling links.
      fs::create_symlink(local(a.at("target").get<std::string>()), p);
    } else if (what == "lock" || what == "unlock") {
      set_immutable(p, what == "lock");
      // Noted only once the lock holds. An unlock does not take the entry off the list; the
      // destructor just clears the flag a second time, which changes nothing.
      if (what == "lock") locked_.push_back(p);
    } else if (what == "read_only" || what == "writable") {
      // The folder and every folder below it (not through links).
      std::vector<fs::path> folders{p};
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_directory() && !e.is_symlink()) folders.push_back(e.path());
      for (const auto& f : folders) {
        // Each folder is noted right after its own change, so if a later one fails, the destructor
        // still opens those already closed.
        set_read_only(f, what == "read_only");
        if (what == "read_only") read_only_.push_back(f);
      }
    } else {
      throw Broken("unknown pc action \"" + what + "\"");
    }
  } else if (a.contains("agent")) {
    // Stops the agent (as a power cut would) and starts it again with the given settings.
    if (a["agent"].get<std::string>() != "restart") throw Broken("unknown agent action " + a["agent"].dump());
    // The old process is killed before the environment changes and before start_agent() replaces
    // the tray driver and the process object. Files, server and feed stay, so the new process
    // meets what the old one left behind.
    agent_->kill();
    for (const auto& [k, v] : member(a, "env").items()) wd_->env[k] = v.get<std::string>();
    // Keeps "{sn}" and "{device}" in step with the serial the new process gets, so later paths
    // point to the new device folder.
    if (wd_->env.count("ZARVO_SERIAL")) sn_ = wd_->env["ZARVO_SERIAL"];
    start_agent();
  } else if (a.contains("tray")) {
    if (!tray_) throw Broken("a tray action needs \"display\": \"xvfb\" in \"agent\"");
    tray_->choose(a["tray"].get<std::string>());
  } else {
    throw Broken("an action needs \"cloud\", \"pc\" or \"tray\": " + a.dump());
  }
}

// Waits until a line at index >= from matches one of `until`; returns the number of lines
// read and sets *at to the index of the match (npos on time-out or when the agent ended).
std::size_t Run::wait_for(const std::vector<LineMatch>& until, std::size_t from, double limit, std::size_t* at) {
  *at = std::string::npos;
  // The steady clock is used so that a change of the system time can neither cut the wait short
  // nor stretch it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  for (;;) {
    // The whole log is read again each round, so an index stays valid from one round to the next.
    // Lines are tried in log order and the matchers within a line, so the earliest matching line
    // wins, whichever alternative it fits.
    lines_ = wd_->log_lines();
    for (std::size_t i = from; i < lines_.size(); ++i)
      for (const auto& m : until)
        if (m(lines_[i])) {
          *at = i;
          return lines_.size();
        }
    // Tested after the search, so a line that is already there is found even with a limit of zero.
    if (!agent_->running() || std::chrono::steady_clock::now() >= deadline) return lines_.size();
    std::this_thread::sleep_for(50ms);
  }
}

// Files are described by size and time in whole seconds, documents by size, timestamp and state;
// the bytes themselves are not compared. Equipment and logpoints enter as counts only.
Snapshot Run::snapshot() const {
  Snapshot s;
  // Collected in a map first, because a directory iterator has no fixed order and two snapshots of
  // the same tree must give the same text.
  std::map<std::string, std::string> pc;
  for (auto it = fs::recursive_directory_iterator(data_root()); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), data_root()).string();
    if (it->is_directory())
      pc[rel] = "folder";
    else
      pc[rel] = std::to_string(it->file_size()) + " bytes, " + format_wall_clock(mtime_of(it->path()));
  }
  for (const auto& [k, v] : pc) s.pc += k + ": " + v + "\n";

  std::map<std::string, std::string> cloud;
  for (const auto& p : srv_->projects()) {
    for (const auto& f : srv_->folders(p.uuid)) {
      cloud[p.name + ":" + f.folder_path + "/" + f.name + "/"] = "folder";
      for (const auto& d : srv_->documents(f.uuid))
        cloud[p.name + ":" + d.folder_path + "/" + d.name] =
            std::to_string(d.bytes.size()) + " bytes, " + d.timestamp + ", " + d.state;
    }
    cloud[p.name + ": equipment"] = std::to_string(srv_->equipment(p.uuid).size());
  }
  cloud["logpoints"] = std::to_string(srv_->logpoints().size());
  for (const auto& [k, v] : cloud) s.cloud += k + ": " + v + "\n";
  return s;
}

// A line-by-line difference of two snapshots, for the failure message.
std::string diff(const std::string& before, const std::string& after) {
  auto split = [](const std::string& t) {
    std::map<std::string, std::string> m;
    std::istringstream in(t);
    for (std::string line; std::getline(in, line);) {
      // Splits at the last ": " because keys can hold one themselves: "Site A: equipment: 3" has
      // the key "Site A: equipment" and the value "3".
      auto c = line.rfind(": ");
      m[line.substr(0, c)] = line.substr(c + 2);
    }
    return m;
  };
  auto a = split(before), b = split(after);
  std::string out;
  for (const auto& [k, v] : a)
    if (!b.count(k))
      out += "  gone: " + k + "\n";
    else if (b[k] != v)
      out += "  changed: " + k + ": " + v + " -> " + b[k] + "\n";
  for (const auto& [k, v] : b)
    if (!a.count(k)) out += "  new: " + k + ": " + v + "\n";
  return out;
}

// Seconds of a log line's time ("2026-12-20 20:06:54,123") on one scale; nothing when it is
// not in that form.
std::optional<double> log_seconds(const std::string& t) {
  int y, mo, d, h, mi, sec, ms;
  if (std::sscanf(t.c_str(), "%d-%d-%d %d:%d:%d,%d", &y, &mo, &d, &h, &mi, &sec, &ms) != 7) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), so that midnight and month ends count right.
  y -= mo <= 2;
  // Shifted before dividing, since C++ division rounds towards zero and a negative year must round
  // down.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long days = era * 146097L + (yoe * 365 + yoe / 4 - yoe / 100 + doy) - 719468L;
  return days * 86400.0 + h * 3600.0 + mi * 60.0 + sec + ms / 1000.0;
}

// Evaluates one expectation; the first known member in the order below decides its kind. A
// difference goes to fail() and the run continues, while an unknown kind, project or snapshot
// throws Broken, as the scenario itself is then wrong.
void Run::check(const ordered_json& c) {
  if (c.contains("gap")) {
    // The time from the last `from` line before the first `to` line of the iteration to that
    // `to` line, by the log's own times.
    const LineMatch from = matcher(c["gap"].at("from")), to = matcher(c["gap"].at("to"));
    std::optional<double> start, end;
    for (const auto& l : lines_) {
      // The end is tested before the start, and only once a start is known. With the same pattern
      // for both, the first line starts the gap and the second ends it. For `from` lines at 1 s
      // and 4 s and a `to` line at 9 s the gap is 5 s.
      if (to(l) && start) {
        end = log_seconds(l.time);
        break;
      }
      if (from(l)) start = log_seconds(l.time);
    }
    if (!start || !end) return fail("no line " + to.describe() + " after a line " + from.describe());
    const double gap = *end - *start;
    const std::string shown = std::to_string(gap) + " s from " + from.describe() + " to " + to.describe();
    // Both bounds are inclusive and checked apart, so either can be given alone.
    if (c.contains("min") && gap < c["min"].get<double>()) fail(shown + ", expected at least " + c["min"].dump());
    if (c.contains("max") && gap > c["max"].get<double>()) fail(shown + ", expected at most " + c["max"].dump());
  } else if (c.contains("log")) {
    const LineMatch m = matcher(c);
    std::size_t n = 0;
    for (const auto& l : lines_) n += m(l) ? 1 : 0;
    // "absent" goes before "count", and with neither of them one or more matching lines will do.
    if (c.value("absent", false)) {
      if (n != 0) fail("unexpected log line " + m.describe());
    } else if (c.contains("count")) {
      if (n != c["count"].get<std::size_t>())
        fail("log line " + m.describe() + ": " + std::to_string(n) + " times, expected " + c["count"].dump());
    } else if (n == 0) {
      std::string got;
      for (const auto& l : lines_) got += "    " + l.level + " " + l.message + "\n";
      fail("missing log line " + m.describe() + "; the iteration logged:\n" + got);
    }
  } else if (c.contains("pc_file")) {
    const fs::path p = local(c["pc_file"].get<std::string>());
    if (!fs::is_regular_file(p)) return fail("missing local file " + p.lexically_relative(data_root()).string());
    const std::string got = slurp(p);
    // Size, bytes and time are compared one after another without returning, so a single check can
    // report all that differs.
    if (c.contains("size") && got.size() != c["size"].get<std::size_t>())
      fail("local file " + c["pc_file"].get<std::string>() + " has " + std::to_string(got.size()) + " bytes, expected " +
           c["size"].dump());
    if (has_content(c) && got != bytes_of(c))
      fail("local file " + c["pc_file"].get<std::string>() + " holds " + std::to_string(got.size()) +
           " bytes that differ from the expected " + std::to_string(bytes_of(c).size()));
    if (c.contains("mtime")) {
      const std::string want = c["mtime"].get<std::string>();
      const std::int64_t t = mtime_of(p);
      if (want == "written") {
        // One second of slack: with a start at second 1000 a file time of 999 still passes and 998
        // fails.
        if (t < started_ - 1)
          fail("local file " + c["pc_file"].get<std::string>() + " has the time " + format_wall_clock(t) +
               ", older than the run");
      } else if (t != parse_wall_clock(want)) {
        fail("local file " + c["pc_file"].get<std::string>() + " has the time " + format_wall_clock(t) +
             ", expected " + want);
      }
    }
  } else if (c.contains("pc_absent")) {
    // symlink_status() looks at the entry itself, so a link whose target is missing still counts
    // as existing.
    if (fs::exists(fs::symlink_status(local(c["pc_absent"].get<std::string>()))))
      fail("local " + c["pc_absent"].get<std::string>() + " should not exist");
  } else if (c.contains("pc_folder")) {
    if (!fs::is_directory(local(c["pc_folder"].get<std::string>())))
      fail("missing local folder " + subst(c["pc_folder"].get<std::string>()));
  } else if (c.contains("pc_matching")) {
    // Entries of a folder whose names match a pattern, for names the agent makes up itself.
    const fs::path dir = local(c["pc_matching"].get<std::string>());
    const std::regex re(c.at("regex").get<std::string>());
    std::size_t n = 0;
    std::string names;
    std::error_code ec;
    // The error code replaces exceptions, so a folder that does not exist simply has no entries,
    // and an expected count of 0 holds for it.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      names += " " + name;
      // With bytes given, only the matching files that hold them count.
      if (std::regex_match(name, re)) n += !has_content(c) || slurp(it->path()) == bytes_of(c);
    }
    // Without "count" exactly one entry has to match, not at least one.
    if (n != c.value("count", 1u))
      fail(std::to_string(n) + " entries of " + c["pc_matching"].get<std::string>() + " match " + c["regex"].dump() +
           ", expected " + std::to_string(c.value("count", 1u)) + "; it holds:" + names);
  } else if (c.contains("pc_unchanged_since") || c.contains("cloud_unchanged_since")) {
    const bool pc = c.contains("pc_unchanged_since");
    const auto k = c[pc ? "pc_unchanged_since" : "cloud_unchanged_since"].get<std::size_t>();
    // Index 0 is the state before the agent started. The current iteration's snapshot is already
    // stored, so in iteration 3 the values 0 to 3 can be asked for.
    if (k >= snapshots_.size()) throw Broken("no snapshot after iteration " + std::to_string(k) + " yet");
    // Taken anew, not read from the list, so changes made since the iteration ended count as well.
    const Snapshot now = snapshot();
    const std::string& a = pc ? snapshots_[k].pc : snapshots_[k].cloud;
    const std::string& b = pc ? now.pc : now.cloud;
    if (a != b) fail(std::string(pc ? "the PC" : "the cloud") + " changed since iteration " + std::to_string(k) + ":\n" + diff(a, b));
  } else if (c.contains("cloud_document")) {
    const auto cp = cloud_path(c["cloud_document"].get<std::string>());
    auto doc = srv_->document_by_path(project_uuid(cp.project), cp.folder, cp.name);
    const std::string shown = cp.project + ":" + cp.folder + "/" + cp.name;
    if (c.value("absent", false)) {
      if (doc) fail("cloud document " + shown + " should not exist");
      return;
    }
    if (!doc) return fail("missing cloud document " + shown);
    if (c.contains("size") && doc->bytes.size() != c["size"].get<std::size_t>())
      fail("cloud document " + shown + " has " + std::to_string(doc->bytes.size()) + " bytes, expected " + c["size"].dump());
    if (has_content(c) && doc->bytes != bytes_of(c))
      fail("cloud document " + shown + " holds " + std::to_string(doc->bytes.size()) + " bytes that differ from the expected " +
           std::to_string(bytes_of(c).size()));
    if (c.contains("one_of_written")) {
      // The writers are keyed by the path local() yields, so the check has to name the file as the
      // "keep_writing" action did.
      const auto it = rewriters_.find(local(c["one_of_written"].get<std::string>()));
      if (it == rewriters_.end()) throw Broken("nothing keeps writing " + c["one_of_written"].get<std::string>());
      const auto versions = it->second->versions();
      // Versions differ in their number, so at most one can equal the document; a copy that mixes
      // two versions matches none.
      const auto v = std::find(versions.begin(), versions.end(), doc->bytes);
      if (v == versions.end())
        fail("cloud document " + shown + " holds " + std::to_string(doc->bytes.size()) +
             " bytes that are none of the " + std::to_string(versions.size()) + " versions written");
      else if (c.value("last", false) && v + 1 != versions.end())
        fail("cloud document " + shown + " holds version " + std::to_string(v - versions.begin() + 1) + " of " +
             std::to_string(versions.size()) + ", not the last one");
      else if (c.contains("since_iteration")) {
        // A version begun after that iteration ended (0: after the agent started).
        const auto k = c["since_iteration"].get<std::size_t>();
        if (k >= written_at_end_.size()) throw Broken("no iteration " + std::to_string(k) + " ended yet");
        // A file whose writer was started later has no entry in that map, so none of its versions
        // counts as old. With 3 versions begun by then, the indexes 0 to 2 are old and index 3 is
        // the first one accepted.
        const auto before = written_at_end_[k].count(it->first) ? written_at_end_[k].at(it->first) : 0;
        const auto n = static_cast<std::size_t>(v - versions.begin());
        if (n < before)
          fail("cloud document " + shown + " holds version " + std::to_string(n + 1) + ", written before iteration " +
               std::to_string(k) + " ended (" + std::to_string(before) + " versions by then)");
      }
    }
    if (c.contains("state") && doc->state != c["state"].get<std::string>())
      fail("cloud document " + shown + " is " + doc->state + ", expected " + c["state"].get<std::string>());
  } else if (c.contains("cloud_folder")) {
    const auto at = subst(c["cloud_folder"].get<std::string>());
    const auto colon = at.find(':');
    auto f = srv_->folder_by_path(project_uuid(at.substr(0, colon)), at.substr(colon + 1));
    if (c.value("absent", false) && f) fail("cloud folder " + at + " should not exist");
    if (!c.value("absent", false) && !f) fail("missing cloud folder " + at);
  } else if (c.contains("equipment")) {
    const auto list = srv_->equipment(project_uuid(c["equipment"].get<std::string>()));
    const std::string name = c.at("name").get<std::string>();
    std::size_t n = 0;
    for (const auto& e : list) {
      // Several records may have the same name. Each of them has its fields compared, and
      // afterwards their number must fit, exactly one by default.
      if (e.record.value("name", "") != name) continue;
      ++n;
      // Only the fields the check names are compared; a field the record lacks counts as empty
      // text.
      for (const char* field : {"type", "vendor", "identifier", "activeProjectUuid", "organizationUuid"})
        if (c.contains(field) && e.record.value(field, "") != subst(c[field].get<std::string>()))
          fail("equipment " + name + ": " + field + " is \"" + e.record.value(field, "") + "\", expected " + c[field].dump());
    }
    if (n != c.value("count", 1u))
      fail("equipment " + name + " in " + c["equipment"].get<std::string>() + ": " + std::to_string(n) + " records, expected " +
           std::to_string(c.value("count", 1u)));
  } else if (c.contains("positions")) {
    // The whole list is taken from the server, with no cut at the start of the iteration such as
    // the requests get.
    const auto list = srv_->positions();
    if (list.size() != c["positions"].get<std::size_t>())
      fail(std::to_string(list.size()) + " positions posted, expected " + c["positions"].dump());
    if (c.contains("last") && !list.empty()) {
      const auto& last = list.back();
      if (last.northing != c["last"].value("northing", "") || last.easting != c["last"].value("easting", ""))
        fail("last position northing " + last.northing + ", easting " + last.easting + ", expected " + c["last"].dump());
    }
  } else if (c.contains("logpoints")) {
    const auto list = srv_->logpoints();
    if (list.size() != c["logpoints"].get<std::size_t>())
      fail(std::to_string(list.size()) + " logpoints posted, expected " + c["logpoints"].dump());
    // Every logpoint is one (folder, line code, point number): none twice.
    std::map<std::string, int> seen;
    // Reports at the second sighting only, so a logpoint posted three times still gives one
    // failure.
    for (const auto& lp : list)
      if (++seen[lp.field("folderUuid") + " " + lp.field("linecode") + " " + lp.field("pointNumber")] == 2)
        fail("logpoint " + lp.field("linecode") + "/" + lp.field("pointNumber") + " posted twice");
  } else if (c.contains("state_file")) {
    // Looked up in the work folder itself and not below the data root, so local() is not used
    // here.
    const fs::path p = wd_->path() / c["state_file"].get<std::string>();
    const bool want = c.value("exists", true);
    if (fs::exists(p) != want) return fail("state file " + p.filename().string() + (want ? " missing" : " should not exist"));
    if (!want) return;
    const std::string text = slurp(p);
    if (c.value("json", false) && !ordered_json::accept(text)) fail("state file " + p.filename().string() + " is not JSON");
    for (const auto& s : member(c, "contains"))
      if (text.find(subst(s.get<std::string>())) == std::string::npos)
        fail("state file " + p.filename().string() + " does not hold \"" + subst(s.get<std::string>()) + "\"");
    if (c.contains("lines")) {
      std::size_t n = 0;
      std::istringstream in(text);
      // Lines holding nothing but blanks, tabs or a carriage return do not count, so a trailing
      // empty line makes no difference.
      for (std::string line; std::getline(in, line);) n += line.find_first_not_of(" \r\t") != std::string::npos;
      if (n != c["lines"].get<std::size_t>())
        fail("state file " + p.filename().string() + " has " + std::to_string(n) + " lines, expected " + c["lines"].dump());
    }
  } else if (c.contains("requests")) {
    // "*": every endpoint but those in "except"; "status" counts only answers of that status
    // (0: closed before an answer).
    const std::string ep = c["requests"].get<std::string>();
    const std::string q = subst(c.value("query_contains", ""));
    std::vector<std::string> except;
    for (const auto& e : member(c, "except")) except.push_back(e.get<std::string>());
    std::size_t n = 0;
    for (const auto& e : journal_) {
      // An empty query text is found in any query, so without "query_contains" the endpoint and
      // the status decide alone.
      const bool aimed = ep == "*" ? std::find(except.begin(), except.end(), e.endpoint) == except.end() : e.endpoint == ep;
      n += aimed && e.query.find(q) != std::string::npos && (!c.contains("status") || e.status == c["status"].get<int>());
    }
    auto shown = [&] { return "requests " + ep + (q.empty() ? "" : " with \"" + q + "\"") + ": " + std::to_string(n); };
    if (c.contains("count") && n != c["count"].get<std::size_t>()) fail(shown() + ", expected " + c["count"].dump());
    if (c.contains("min") && n < c["min"].get<std::size_t>()) fail(shown() + ", expected at least " + c["min"].dump());
    if (c.contains("max") && n > c["max"].get<std::size_t>()) fail(shown() + ", expected at most " + c["max"].dump());
  } else if (c.contains("report_requests")) {
    // Never fails the scenario: it sums up the iteration's requests by endpoint and lists those
    // answered with 400 or more or not answered at all, as status 0. The text goes to the output
    // and to a file named after the scenario.
    std::map<std::string, int> by;
    for (const auto& e : journal_) ++by[e.endpoint];
    std::string text = c["report_requests"].get<std::string>() + ": " + std::to_string(journal_.size()) + " requests (";
    for (auto it = by.begin(); it != by.end(); ++it) text += (it == by.begin() ? "" : ", ") + it->first + " " + std::to_string(it->second);
    text += ")";
    std::string errors;
    for (const auto& e : journal_)
      if (e.status == 0 || e.status >= 400) errors += " " + e.endpoint + " " + std::to_string(e.status) + ";";
    if (!errors.empty()) text += "; failed:" + errors;
    std::printf("%s\n", text.c_str());
    ::testing::Test::RecordProperty("requests", static_cast<int>(journal_.size()));
    const fs::path report = fs::path(ZARVO_BINARY_DIR) / "scenario-reports" / (name_ + ".txt");
    // Failing to make the folder is ignored on purpose here, as a missing report should not break
    // a run whose checks hold.
    std::error_code ec;
    fs::create_directories(report.parent_path(), ec);
    std::ofstream(report) << text << "\n";
  } else if (c.contains("agent_exit")) {
    // "within" is in seconds and may be a fraction: 0.5 becomes 500 ms. No status means that the
    // process was still running when the time was up.
    auto status = agent_->wait_exit(std::chrono::milliseconds(static_cast<int>(c.value("within", 15.0) * 1000)));
    if (!status)
      fail("the agent still runs");
    else if (*status != c["agent_exit"].get<int>())
      fail("the agent ended with " + std::to_string(*status) + ", expected " + c["agent_exit"].dump());
  } else if (c.contains("notification")) {
    if (!tray_) throw Broken("a notification check needs \"display\": \"xvfb\" in \"agent\"");
    const auto seen = tray_->notifications();
    const std::string want = c["notification"].get<std::string>();
    std::size_t n = 0;
    for (const auto& s : seen) n += s == want;
    if (c.contains("count") && n != c["count"].get<std::size_t>()) {
      fail("notification \"" + want + "\" shown " + std::to_string(n) + " times, expected " + c["count"].dump());
    } else if (c.value("absent", false) ? n != 0 : n == 0) {
      std::string all;
      for (const auto& s : seen) all += " \"" + s + "\"";
      fail("notification \"" + want + "\"" + (c.value("absent", false) ? " shown" : " not shown") + "; shown:" + all);
    }
  } else {
    throw Broken("unknown check " + c.dump());
  }
}

// The lines that end an iteration: its end step, the early end of the lookup, the failure
// handler of the iteration.
std::vector<LineMatch> default_until() {
  return {{"INFO", LineMatch::Exact, "end of sync"},
          {"WARNING", LineMatch::Prefix, "Project not found or inactive"},
          {"ERROR", LineMatch::Prefix, "error main thread: "}};
}

// Counts the iterations begun so far by the line each is taken to start with. go() compares two
// counts to notice an iteration that began while it was still making changes.
std::size_t count_starts(const std::vector<e2e::LogLine>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.level == "INFO" && l.message.starts_with("Toughpad: ");
  return n;
}

// Drives the whole scenario. A step that never reaches its log line ends the run with a failure
// and the log, because later steps would have no defined starting point.
void Run::go() {
  set_up_site();
  const ordered_json& steps = sc_.at("iterations");
  if (!steps.is_array() || steps.empty()) throw Broken("\"iterations\" must be a list of at least one iteration");

  // The first step's changes are made before the agent starts and before snapshot 0, so that
  // snapshot already includes them.
  for (const auto& a : steps[0].value("before", ordered_json::array())) apply(a);
  snapshots_.push_back(snapshot());
  written_at_end_.push_back(versions_written());
  start_agent();

  // The first log line and the first journal entry that do not yet belong to a finished iteration.
  std::size_t pos = 0, jpos = 0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const ordered_json& step = steps[k];
    where_ = "iteration " + std::to_string(k + 1) + ": ";
    if (k > 0) {
      // The agent waits out its interval now; the changes must land before its next pass.
      const std::size_t begun = count_starts(wd_->log_lines());
      for (const auto& a : member(step, "before")) apply(a);
      // If the number of starts grew during the changes, the agent may have seen only some of
      // them, and the result would depend on timing. "wakes" turns the test off for steps whose
      // own changes are meant to start the next iteration.
      if (!step.value("wakes", false) && count_starts(wd_->log_lines()) != begun)
        fail("the changes came after the iteration had begun: the interval is too short");
    }
    const auto until = step.contains("until") ? matchers(step["until"]) : default_until();
    const double limit = step.value("timeout", 90.0);

    // Actions while the iteration runs: each waits for its own log line first.
    for (const auto& d : member(step, "during")) {
      std::size_t at = 0;
      // Each wait searches from the start of the iteration, not from the previous match, so a line
      // that is already logged triggers its action at once. The limit applies to each wait
      // separately.
      wait_for(matchers(d.at("after")), pos, limit, &at);
      if (at == std::string::npos) {
        fail("no log line " + matcher(d["after"]).describe() + " to act after; log:\n" + log_tail());
        return;
      }
      apply(d);
    }

    std::size_t at = 0;
    // Searches from `pos` again, so an ending line that appeared while an action was being carried
    // out is still found.
    wait_for(until, pos, limit, &at);
    if (at == std::string::npos) {
      std::string shown;
      for (const auto& m : until) shown += " " + m.describe();
      fail(std::string(agent_->running() ? "no end of the iteration within " + std::to_string(static_cast<int>(limit)) + " s"
                                         : "the agent ended") +
           " (waiting for" + shown + "); log:\n" + log_tail() + "agent stderr:\n" + agent_->err().substr(0, 4000));
      return;
    }
    // The answer of the iteration's last request may reach the log before the journal.
    std::this_thread::sleep_for(300ms);
    std::vector<e2e::LogLine> all = std::move(lines_);
    lines_.assign(all.begin() + static_cast<std::ptrdiff_t>(pos), all.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    pos = at + 1;
    auto journal = srv_->journal();
    // The min() keeps the start within the journal should it be shorter than at the last look; the
    // iteration then simply has no requests.
    journal_.assign(journal.begin() + static_cast<std::ptrdiff_t>(std::min(jpos, journal.size())), journal.end());
    jpos = journal.size();
    // Stored before the checks, so that the index equals the number of the iteration and a check
    // can refer to its own.
    snapshots_.push_back(snapshot());
    written_at_end_.push_back(versions_written());

    for (const auto& c : member(step, "expect")) check(c);
  }
  if (std::getenv("ZARVO_SCENARIO_SHOW_LOG")) std::printf("--- agent log\n%s", log_tail(100000).c_str());
}

}  // namespace

// Puts the file name in front of any read or parse error and demands the three members at once, so
// a bad file is named when it is loaded and not in the middle of a run.
ordered_json load(const fs::path& file) {
  ordered_json j;
  try {
    j = ordered_json::parse(slurp(file));
  } catch (const std::exception& e) {
    throw std::runtime_error(file.filename().string() + ": " + e.what());
  }
  for (const char* key : {"about", "agent", "iterations"})
    if (!j.contains(key)) throw std::runtime_error(file.filename().string() + ": no \"" + std::string(key) + "\" member");
  return j;
}

void run(const std::string& name, const ordered_json& scenario) {
  // Created outside the try block, so the failures gathered before an exception are still there to
  // report. Its destructor removes the locks on every way out of this function, the skips
  // included.
  Run r(name, scenario);
  try {
    r.go();
  } catch (const Unsupported& e) {
    // Returns from the function at once, so a mark for an expected failure is not looked at: a
    // scenario that could not run proves nothing either way.
    GTEST_SKIP() << "not on this machine: " << e.what();
  } catch (const Broken& e) {
    r.failures.push_back(std::string("the scenario cannot run: ") + e.what());
  } catch (const nlohmann::json::exception& e) {
    r.failures.push_back(std::string("the scenario file is malformed: ") + e.what());
  } catch (const std::exception& e) {
    // Handlers are tried in order, so this general one must stay last; it takes what the others
    // leave, such as file system errors.
    r.failures.push_back(std::string("the scenario stopped: ") + e.what());
  }
  // Turns the verdict round. Any failure, even a scenario that could not run, gives a skip that
  // lists the failures; no failure at all is an error, so the mark cannot outlive its reason.
  if (scenario.contains("expected_failure")) {
    const std::string why = scenario["expected_failure"].get<std::string>();
    if (r.failures.empty()) {
      ADD_FAILURE() << "marked as expected to fail (" << why << ") but every check held: remove the mark";
      return;
    }
    std::string all;
    for (const auto& f : r.failures) all += "\n" + f;
    GTEST_SKIP() << "expected to fail: " << why << all;
  }
  for (const auto& f : r.failures) ADD_FAILURE() << f;
}

}  // namespace zarvo::scenario
