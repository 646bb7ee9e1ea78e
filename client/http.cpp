#include "client/http.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "log/logger.h"
#include "platform/cert_store.h"
#include "platform/fs.h"
#include "platform/proxy.h"
#include "platform/temp_name.h"

namespace zarvo::http {

namespace {

// curl_global_init is not thread-safe; every handle is made after this ran once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef _WIN32
    // The cross-built library's configuration file lies in a folder of the machine it was
    // built on; a PC must not read whatever stands at that path. Once this ran, the
    // configuration the HTTP library asks for is not loaded either.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw TrustError("certificate file " + file.string() + " cannot be read");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw TrustError("certificate file " + file.string() + " cannot be read");
  return ss.str();
}

std::filesystem::path system_store_file(const std::filesystem::path& configured) {
  if (!configured.empty()) return configured;
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) return env;
  return X509_get_default_cert_file();
}

// The PEM text of the system store. Where the system keeps its roots in files (Linux): the
// configured bundle file, else OpenSSL's file. Where it has a store of its own (Windows): that
// store's roots, after the configured file or SSL_CERT_FILE when one is named (the library's
// built-in file is a path of the machine it was built on, never read).
//
// The store is read again when the last read is older than a minute: reading it costs tens of
// milliseconds (under Wine some fifty), and an upload makes a pool of its own per file. A root
// an administrator adds is trusted within that minute.
std::mutex roots_mutex;
std::optional<std::chrono::steady_clock::time_point> roots_read;
RootCertificates roots_cache;

RootCertificates current_roots() {
  std::lock_guard lock(roots_mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!roots_read || now - *roots_read > std::chrono::minutes(1)) {
    roots_cache = system_root_certificates();
    roots_read = now;
  }
  return roots_cache;
}

std::string system_store_pem(const std::filesystem::path& configured) {
  if (!system_has_root_store()) {
    auto file = system_store_file(configured);
    if (!std::filesystem::exists(file)) throw TrustError("system certificate store " + file.string() + " not found");
    return read_whole(file);
  }
  const RootCertificates roots = current_roots();
  std::string pem;
  std::filesystem::path file = configured;
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); file.empty() && env && *env) file = env;
  if (!file.empty()) {
    if (!std::filesystem::exists(file)) throw TrustError("system certificate store " + file.string() + " not found");
    pem = read_whole(file);
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
  }
  if (roots.der.empty() && pem.empty())
    throw TrustError("system certificate store ROOT " +
                     (roots.error.empty() ? std::string("holds no certificate") : roots.error));
  return pem + roots.pem();
}

// The PEM text of every authority `trust` accepts.
std::string trust_pem(const Trust& trust) {
  std::string pem;
  auto add = [&pem](const std::string& text) {
    pem += text;
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
  };
  if (trust.system_store) add(system_store_pem(trust.system_store_file));
  for (const auto& f : trust.ca_files) {
    if (!std::filesystem::exists(f)) throw TrustError("certificate file " + f.string() + " not found");
    add(read_whole(f));
  }
  for (const auto& f : trust.optional_ca_files) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(f, ec)) add(read_whole(f));
  }
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw TrustError("no certificate to trust (empty CA set)");
  return pem;
}

// ---------------------------------------------------------------------------------------
// Parsed trust. Handing libcurl the PEM text makes it parse every certificate again for each
// new connection; with a system store of some hundred authorities that costs milliseconds
// of CPU per connection, and OpenSSL 3 serialises much of it on process-wide locks, so a
// pool opening 100 connections at once spends most of its time there. Instead the text is
// parsed once into an X509_STORE, which every connection's SSL_CTX takes by reference.

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::shared_ptr<X509_STORE>;

// The store of `pem`: every certificate and CRL in it, with the verification flags libcurl
// sets on the stores it builds itself (partial chains, so that a trusted intermediate such
// as amazon_cert.pem suffices; trusted certificates first).
StorePtr parse_store(const std::string& pem) {
  StorePtr store(X509_STORE_new(), StoreFree{});
  if (!store) throw std::bad_alloc();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) throw std::bad_alloc();
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!infos) throw TrustError("the trusted certificates cannot be read (not PEM)");
  int certs = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 && X509_STORE_add_cert(store.get(), info->x509)) ++certs;
    if (info->crl) X509_STORE_add_crl(store.get(), info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();  // duplicates in the bundle are refused quietly
  if (certs == 0) throw TrustError("no certificate to trust (empty CA set)");
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store;
}

// One trust as the connections use it: the parsed store, and a share of TLS sessions and DNS
// answers among every client and pool with exactly this trust. A pool per transfer (as the
// download and upload operations open) then resumes the session of an earlier connection
// instead of a full handshake with certificate checks. Sessions are never shared between
// different trusts: a resumed session skips the certificate check that the trust would do.
struct TrustState {
  StorePtr store;
  CURLSH* share = nullptr;
  // curl asks for one lock per kind of shared data; one mutex each keeps DNS lookups and
  // TLS session reuse from serialising on each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<TrustState*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<TrustState*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  explicit TrustState(StorePtr s) : store(std::move(s)) {
    global_init();
    share = curl_share_init();
    if (!share) throw std::runtime_error("curl_share_init failed");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &TrustState::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &TrustState::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Runs when the last client or pool of this trust is gone (their handles with it).
  ~TrustState() { curl_share_cleanup(share); }
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;
};
using TrustPtr = std::shared_ptr<TrustState>;

// Trusts by PEM text, the most recent few: the phases make a pool per transfer with the
// same trust, and start-up rebuilds the agent's bundle once, so a handful covers them all.
// Clients and pools hold their trust, so dropping one here never ends it while in use.
TrustPtr trust_for(const std::string& pem) {
  static std::mutex m;
  static std::vector<std::pair<std::string, TrustPtr>> recent;
  constexpr std::size_t kKept = 4;
  {
    std::lock_guard lock(m);
    for (auto it = recent.begin(); it != recent.end(); ++it)
      if (it->first == pem) {
        std::rotate(recent.begin(), it, it + 1);
        return recent.front().second;
      }
  }
  auto trust = std::make_shared<TrustState>(parse_store(pem));
  std::lock_guard lock(m);
  recent.insert(recent.begin(), {pem, trust});
  if (recent.size() > kKept) recent.pop_back();
  return trust;
}

// CURLOPT_SSL_CTX_FUNCTION: runs once per new connection, after libcurl set up its SSL_CTX.
CURLcode install_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

std::string encode(CURL* h, const std::string& s) {
  char* e = curl_easy_escape(h, s.data(), static_cast<int>(s.size()));
  if (!e) throw std::bad_alloc();
  std::string out(e);
  curl_free(e);
  return out;
}

std::string encode_params(CURL* h, const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += encode(h, k);
    out += '=';
    out += encode(h, v);
  }
  return out;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

// Receives the body. The plain form keeps it in memory; the file form writes it to a
// temporary file once the status is known to be a success.
struct Sink {
  CURL* handle = nullptr;
  std::string memory;
  // File form
  bool to_file = false;
  std::filesystem::path temp;
  Env* env = nullptr;
  std::unique_ptr<WritableFile> out;
  bool opened = false;
  long error_status = 0;  // status >= 400 seen: the body is kept (capped) instead
  std::optional<std::filesystem::filesystem_error> disk_error;
  std::uint64_t written = 0;  // bytes of this answer written
  // Resumable form: the kept bytes asked past, the body's whole size, the answer's headers
  // (complete when the first body byte arrives).
  const Resume* resume = nullptr;
  std::uint64_t asked_from = 0;            // the Range request's first byte; 0: none asked
  std::optional<std::uint64_t> total;      // Expect::size
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  std::uint64_t base = 0;                  // bytes of the partial file kept before this answer
  std::optional<std::string> range_error;  // the answer cannot continue the kept bytes
  std::exception_ptr failure;              // what Resume::on_fresh_body threw
  bool keepable = true;                    // what this answer writes may be continued later
  bool longer_than_total = false;          // the body went on past Expect::size: refused there
  // Memory form: the longest answer taken (0: any), and whether one went past it.
  std::uint64_t max_memory = 0;
  bool too_long = false;
  std::uint64_t size_on_disk() const { return base + written; }
};

constexpr std::size_t kErrorBodyMax = 64 * 1024;
constexpr long kUploadBuffer = 512L * 1024L;  // bytes of a file read and sent at once

std::optional<std::string> header_of(const std::vector<std::pair<std::string, std::string>>* headers,
                                     const std::string& name) {
  if (headers)
    for (const auto& [k, v] : *headers)
      if (iequals(k, name)) return v;
  return std::nullopt;
}

// "bytes FIRST-LAST/TOTAL" of a Content-Range header; nothing for any other form.
struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> parse_content_range(const std::string& value) {
  static const std::string unit = "bytes ";
  if (value.compare(0, unit.size(), unit) != 0) return std::nullopt;
  ContentRange r;
  const char* p = value.c_str() + unit.size();
  auto number = [&p](std::uint64_t& out) {
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (errno == ERANGE) return false;
    out = v;
    p = end;
    return true;
  };
  if (!number(r.first) || *p++ != '-' || !number(r.last) || *p++ != '/' || !number(r.total) || *p != '\0')
    return std::nullopt;
  return r;
}

void open_temp(Sink& s);

// Runs a call of the download's Env; its failure becomes the filesystem_error that the callers
// of download() take for the disk's (the error code stays).
template <typename F>
auto disk_call(const std::filesystem::path& path, F&& f) {
  try {
    return f();
  } catch (const std::filesystem::filesystem_error&) {
    throw;
  } catch (const std::system_error& e) {
    throw std::filesystem::filesystem_error(e.what(), path, e.code());
  }
}

// The first body byte of a resumable download has arrived: the answer decides whether the
// kept bytes are continued (a 206 for exactly the asked range) or replaced (a whole body).
// False, with Sink::range_error set, when it can do neither.
bool open_resumable(Sink& s) {
  long status = 0;
  curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status == 206) {
    const auto value = header_of(s.headers, "Content-Range");
    const auto range = value ? parse_content_range(*value) : std::nullopt;
    const auto length = header_of(s.headers, "Content-Length");
    const bool exact = range && s.asked_from > 0 && s.total && range->first == s.asked_from &&
                       range->total == *s.total && range->last + 1 == *s.total &&
                       (!length || *length == std::to_string(*s.total - s.asked_from));
    const auto etag = header_of(s.headers, "ETag");
    if (exact && !continues_kept_bytes(s.resume->if_range, etag)) {
      s.range_error = "storage answered the range with ETag " + (etag ? *etag : std::string("(none)")) +
                      " where the kept bytes are of " + (s.resume->if_range.empty() ? std::string("(none)") : s.resume->if_range);
      return false;
    }
    if (!exact) {
      s.range_error = "storage answered bytes " + (value ? *value : std::string("(no Content-Range)")) +
                      " to a request for bytes " + std::to_string(s.asked_from) + "- of " +
                      (s.total ? std::to_string(*s.total) : std::string("?"));
      return false;
    }
    // Exactly the kept bytes stay: anything past them was never part of a finished answer.
    s.out = disk_call(s.temp, [&] { return s.env->open_write(s.temp, s.asked_from); });
    s.opened = true;
    s.base = s.asked_from;
    return true;
  }
  // A whole body (the storage ignored the range, or its bytes changed): it starts afresh. An
  // answer that names a range without being partial is neither.
  if (s.asked_from > 0 && header_of(s.headers, "Content-Range")) {
    s.range_error = "storage answered status " + std::to_string(status) + " with Content-Range " +
                    *header_of(s.headers, "Content-Range") + " to a request for bytes " + std::to_string(s.asked_from) + "-";
    return false;
  }
  // Bytes of a body of another length than the document's are no part of it: they are not kept
  // for a later attempt.
  if (const auto length = header_of(s.headers, "Content-Length"); length && s.total && *length != std::to_string(*s.total))
    s.keepable = false;
  if (s.resume->on_fresh_body) s.resume->on_fresh_body(s.headers ? *s.headers : std::vector<std::pair<std::string, std::string>>{});
  open_temp(s);
  return true;
}

void open_temp(Sink& s) {
  // A fresh temporary name is created in this call, never opened where something stands.
  const bool must_be_new = !s.resume || s.resume->offset == 0;
  s.out = disk_call(s.temp, [&] { return s.env->open_write(s.temp, 0, must_be_new); });
  s.opened = true;
}

size_t write_unguarded(char* data, size_t size, size_t n, void* user) {
  auto& s = *static_cast<Sink*>(user);
  size_t len = size * n;
  if (!s.to_file) {
    if (s.max_memory && len > s.max_memory - std::min<std::uint64_t>(s.max_memory, s.memory.size())) {
      s.too_long = true;
      return CURL_WRITEFUNC_ERROR;
    }
    s.memory.append(data, len);
    return len;
  }
  if (!s.opened && s.error_status == 0) {
    long status = 0;
    curl_easy_getinfo(s.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) s.error_status = status;
  }
  if (s.error_status) {
    if (s.memory.size() >= kErrorBodyMax) return CURL_WRITEFUNC_ERROR;
    s.memory.append(data, std::min(len, kErrorBodyMax - s.memory.size()));
    return len;
  }
  try {
    if (!s.opened) {
      if (s.resume) {
        if (!open_resumable(s)) return CURL_WRITEFUNC_ERROR;
      } else {
        open_temp(s);
      }
    }
    // Nothing past the document's size reaches the disk: such a body is no version of it.
    if (s.total && len > *s.total - std::min(*s.total, s.size_on_disk())) {
      s.longer_than_total = true;
      s.keepable = false;
      return CURL_WRITEFUNC_ERROR;
    }
    // curl hands over at most CURLOPT_BUFFERSIZE bytes per call, well below kDownloadChunk.
    disk_call(s.temp, [&] { s.out->append(std::string_view(data, len)); });
    s.written += len;
  } catch (const std::filesystem::filesystem_error& e) {
    s.disk_error = e;
    return CURL_WRITEFUNC_ERROR;
  } catch (...) {
    s.failure = std::current_exception();  // never through curl's C frames
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// curl calls this from C: an exception must not pass through it (it would end the program), so
// any failure left over ends the transfer instead.
size_t write_cb(char* data, size_t size, size_t n, void* user) noexcept {
  try {
    return write_unguarded(data, size, n, user);
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

struct HeaderSink {
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t header_unguarded(char* data, size_t size, size_t n, void* user) {
  auto& h = *static_cast<HeaderSink*>(user);
  size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    h.headers.clear();  // a new answer (after a redirect or an interim 100)
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return len;
  std::string value = line.substr(colon + 1);
  size_t start = value.find_first_not_of(" \t");
  value = start == std::string::npos ? std::string() : value.substr(start);
  h.headers.emplace_back(line.substr(0, colon), std::move(value));
  return len;
}

// curl calls this from C: an exception must not pass through it (it would end the program), so
// any failure left over ends the transfer instead.
size_t header_cb(char* data, size_t size, size_t n, void* user) noexcept {
  try {
    return header_unguarded(data, size, n, user);
  } catch (...) {
    return 0;
  }
}

// Body sources for uploads. A file is read piece by piece as curl sends it, never more than
// the announced length; one that ends before it is marked, and the call fails.
struct Source {
  const std::string* bytes = nullptr;
  std::size_t offset = 0;
  std::unique_ptr<std::istream> file;  // shares the file with writers, renames and deletions
  std::uint64_t announced = 0;
  std::uint64_t remaining = 0;
  bool ended_early = false;
};

size_t read_unguarded(char* buffer, size_t size, size_t n, void* user) {
  auto& src = *static_cast<Source*>(user);
  size_t cap = size * n;
  if (src.bytes) {
    size_t len = std::min(cap, src.bytes->size() - src.offset);
    std::copy_n(src.bytes->data() + src.offset, len, buffer);
    src.offset += len;
    return len;
  }
  if (src.remaining == 0) return 0;
  const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(cap, src.remaining));
  src.file->read(buffer, want);
  if (src.file->bad()) return CURL_READFUNC_ABORT;
  const auto got = static_cast<std::uint64_t>(src.file->gcount());
  if (got == 0) {
    src.ended_early = true;
    return CURL_READFUNC_ABORT;
  }
  src.remaining -= got;
  return static_cast<size_t>(got);
}

// curl calls this from C: an exception must not pass through it (it would end the program), so
// any failure left over ends the transfer instead.
size_t read_cb(char* buffer, size_t size, size_t n, void* user) noexcept {
  try {
    return read_unguarded(buffer, size, n, user);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

// Rewinds a body that has to go again (a redirect that keeps the method).
int seek_unguarded(void* user, curl_off_t offset, int origin) {
  auto& src = *static_cast<Source*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  const auto at = static_cast<std::uint64_t>(offset);
  if (src.bytes) {
    if (at > src.bytes->size()) return CURL_SEEKFUNC_FAIL;
    src.offset = static_cast<std::size_t>(at);
    return CURL_SEEKFUNC_OK;
  }
  if (!src.file) return at == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  if (at > src.announced) return CURL_SEEKFUNC_FAIL;
  src.file->clear();
  src.file->seekg(static_cast<std::streamoff>(at));
  if (!*src.file) return CURL_SEEKFUNC_FAIL;
  src.remaining = src.announced - at;
  src.ended_early = false;
  return CURL_SEEKFUNC_OK;
}

// curl calls this from C: an exception must not pass through it (it would end the program), so
// any failure left over ends the transfer instead.
int seek_cb(void* user, curl_off_t offset, int origin) noexcept {
  try {
    return seek_unguarded(user, offset, origin);
  } catch (...) {
    return CURL_SEEKFUNC_FAIL;
  }
}

// Adds what the call just ended on `h` moved. The sizes of the request headers cover every
// request of a redirect chain; nothing sent means nothing to count.
void count_traffic(CURL* h, TrafficCounter* counter) {
  if (!counter) return;
  long request_size = 0, header_size = 0, redirects = 0;
  curl_off_t body_down = 0, body_up = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
  if (request_size <= 0) return;
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &header_size);
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &body_down);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &body_up);
  counter->add(1 + static_cast<std::uint64_t>(std::max(0L, redirects)),
               static_cast<std::uint64_t>(std::max(0L, header_size)) +
                   static_cast<std::uint64_t>(std::max<curl_off_t>(0, body_down)),
               static_cast<std::uint64_t>(request_size) + static_cast<std::uint64_t>(std::max<curl_off_t>(0, body_up)));
}

long ceil_seconds(double s) { return static_cast<long>(std::ceil(s)); }

std::string refused_why(bool plain_http) {
  return plain_http ? "only https:// and http:// addresses are accepted"
                              : "only https:// addresses are accepted";
}

bool starts_with_nocase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char p, char c) { return p == std::tolower(static_cast<unsigned char>(c)); });
}

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  return end && *end == '\0' && d > 0 ? d : fallback;
}

// Progress callback of a storage transfer: a non-zero return ends it (CURLE_ABORTED_BY_CALLBACK).
// curl calls it about once a second even while nothing moves.
int stop_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// One reusable easy handle. curl_easy_reset between calls keeps its connections, DNS cache
// and TLS session cache.
class Easy {
 public:
  Easy() {
    global_init();
    h_ = curl_easy_init();
    if (!h_) throw std::runtime_error("curl_easy_init failed");
  }
  ~Easy() {
    if (h_) curl_easy_cleanup(h_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_ = nullptr;
};

struct Context {
  const Options& options;
  X509_STORE* store;
  CURLSH* share = nullptr;
  long max_connects = 0;  // 0: curl's default
};

// Each proxy route once per run at INFO, the first time a call takes it: which proxy (without
// its user and password), or why an address goes direct although a proxy is set. Nothing
// when no proxy is set at all.
void note_route(const proxy::Route& route) {
  if (route.proxy.empty() && route.source.empty()) return;
  static std::mutex m;
  static std::set<std::string> noted;
  const std::string key = route.proxy.empty() ? "direct " + route.source : proxy::shown(route.proxy) + " " + route.source;
  {
    std::lock_guard<std::mutex> lock(m);
    if (!noted.insert(key).second) return;
  }
  if (route.proxy.empty()) {
    log_window(Level::Info, "Proxy: none for this address (" + route.source + ")");
  } else {
    log_window(Level::Info, "Proxy: " + proxy::shown(route.proxy) + " (from " + route.source + ")");
  }
}

// Routes the call to `url` as the platform's proxy settings say. The proxy is always named
// (empty: direct), so libcurl's own reading of the variables never decides instead. Through a
// proxy an https:// address is tunnelled (CONNECT), so the proxy forwards bytes and never sees
// a request; a plain http:// request goes to the proxy as such, as every HTTP proxy takes it.
// The proxy's user and password come from the proxy URL.
proxy::Route use_proxy(CURL* h, const std::string& url) {
  proxy::Route route = proxy::route_for_url(url);
  note_route(route);
  curl_easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
  if (!route.proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, route.no_proxy.c_str());
    const bool secure = url.size() >= 8 && (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, secure ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  }
  return route;
}

// Runs `req` on `h`, streaming the body into `sink`.
Response run(CURL* h, const Context& ctx, const Request& req, Sink& sink) {
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = req.url;
  if (!req.query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + encode_params(h, req.query);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  check_address(url, ctx.options.plain_http);
  const char* protocols = ctx.options.plain_http ? "http,https" : "https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (ctx.share) curl_easy_setopt(h, CURLOPT_SHARE, ctx.share);
  const proxy::Route route = use_proxy(h, url);
  if (ctx.max_connects > 0) curl_easy_setopt(h, CURLOPT_MAXCONNECTS, ctx.max_connects);

  // Trust exactly the configured authorities: the library's default CA file and CA path are
  // switched off (either would otherwise stay trusted), and every new connection takes the
  // parsed store of the configured ones.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_store);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, ctx.store);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);

  // Headers: the defaults, then the request's (same name replaces, case-insensitive).
  Headers merged = ctx.options.default_headers;
  for (const auto& [k, v] : req.headers) {
    for (auto it = merged.begin(); it != merged.end();) it = iequals(it->first, k) ? merged.erase(it) : std::next(it);
    merged[k] = v;
  }

  // The body and its length.
  std::string form_body;
  Source source;
  std::optional<std::uint64_t> body_size;
  const Body& b = req.body;
  std::string content_type;
  switch (b.kind) {
    case Body::Kind::None: body_size = 0; break;
    case Body::Kind::Raw:
      body_size = b.data.size();
      content_type = b.content_type;
      break;
    case Body::Kind::Form:
      form_body = encode_params(h, b.form);
      body_size = form_body.size();
      content_type = "application/x-www-form-urlencoded";
      break;
    case Body::Kind::File: {
      std::error_code ec;
      auto size = std::filesystem::file_size(b.file, ec);
      if (ec) throw std::filesystem::filesystem_error("cannot read file", b.file, ec);
      source.file = open_for_reading(b.file);
      if (!*source.file) throw std::filesystem::filesystem_error("cannot open file", b.file, std::make_error_code(std::errc::io_error));
      body_size = b.file_length ? *b.file_length : size;
      source.announced = source.remaining = *body_size;
      content_type = b.content_type;
      break;
    }
  }

  const Timeouts& t = req.timeouts ? *req.timeouts : ctx.options.timeouts;
  if (t.connect > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect * 1000));
  double total = t.total > 0 ? t.total : ctx.options.total_cap;
  // A storage transfer's whole limit follows the size of its body, whichever way it goes.
  if (ctx.options.storage_transfer && t.total <= 0) {
    const std::uint64_t bytes = sink.to_file ? sink.total.value_or(0) : body_size.value_or(0);
    total = storage_total(ctx.options.limits, bytes);
  }
  if (total > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(total * 1000, 2.0e9)));
  if (t.idle > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, ctx.options.min_rate));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, ceil_seconds(t.idle)));
  }
  const std::atomic<bool>* stop = ctx.options.storage_transfer ? ctx.options.stop_transfers : nullptr;
  if (stop) {
    if (stop->load()) throw TransportError(CURLE_ABORTED_BY_CALLBACK, "transfer stopped: the agent is ending (" +
                                                                            std::string(method_name(req.method)) + " " +
                                                                            redact(url) + ")");
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stop_cb);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, stop);
  }
  if (!sink.to_file) sink.max_memory = ctx.options.limits.max_answer;

  bool sends_body = req.method == Method::Post || req.method == Method::Put;
  // curl writes Content-Length from the real body; a caller's value must agree with it.
  for (auto it = merged.begin(); it != merged.end();) {
    if (iequals(it->first, "Content-Length")) {
      if (!sends_body || !body_size || it->second != std::to_string(*body_size))
        throw std::invalid_argument("Content-Length " + it->second + " does not match the body");
      it = merged.erase(it);
    } else {
      ++it;
    }
  }
  bool has_type = std::any_of(merged.begin(), merged.end(), [](const auto& kv) { return iequals(kv.first, "Content-Type"); });

  Slist list;
  for (const auto& [k, v] : merged) list.add(v.empty() ? k + ";" : k + ": " + v);
  if (!has_type) list.add(content_type.empty() ? "Content-Type:" : "Content-Type: " + content_type);
  list.add("Expect:");  // no 100-continue round trip
  if (!ctx.options.implicit_headers) list.add("Accept:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);

  switch (req.method) {
    case Method::Get: curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
    case Method::Delete: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    // Every body goes through the read callback (curl counts a body it was handed whole both
    // in the request's size and in the bytes sent, which would count it twice in traffic()).
    case Method::Post:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (b.kind != Body::Kind::File) source.bytes = b.kind == Body::Kind::Form ? &form_body : &b.data;
      curl_easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
      curl_easy_setopt(h, CURLOPT_READDATA, &source);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_cb);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*body_size));
      break;
    case Method::Put:
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      if (b.kind != Body::Kind::File) source.bytes = b.kind == Body::Kind::Form ? &form_body : &b.data;
      curl_easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
      curl_easy_setopt(h, CURLOPT_READDATA, &source);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_cb);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*body_size));
      // A file goes in larger pieces than the default 64 KiB: fewer reads and TLS records.
      if (b.kind == Body::Kind::File) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
      break;
  }

  HeaderSink headers;
  sink.handle = h;
  sink.headers = &headers.headers;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // A body bound for the disk comes in large pieces; answers held in memory keep the default.
  if (sink.to_file) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);

  CURLcode rc = curl_easy_perform(h);
  count_traffic(h, ctx.options.traffic.get());
  // Nothing set above may outlive this call: the handle is reset before its next use.
  sink.headers = nullptr;
  if (sink.disk_error) throw *sink.disk_error;
  if (sink.too_long)
    throw BodyError("answer to " + std::string(method_name(req.method)) + " " + redact(url) + " is longer than " +
                    std::to_string(sink.max_memory) + " bytes (ZARVO_MAX_ANSWER_MB): refused, the rest not read");
  if (sink.longer_than_total)
    throw TransportError(CURLE_FILESIZE_EXCEEDED, "body is longer than the document's " + std::to_string(*sink.total) +
                                                      " bytes: refused after " + std::to_string(sink.size_on_disk()) +
                                                      " (" + method_name(req.method) + " " + redact(url) + ")");
  if (rc == CURLE_ABORTED_BY_CALLBACK && stop && stop->load())
    throw TransportError(CURLE_ABORTED_BY_CALLBACK, "transfer stopped: the agent is ending (" +
                                                        std::string(method_name(req.method)) + " " + redact(url) + ")");
  if (source.ended_early)
    throw TransportError(CURLE_READ_ERROR, "file ended after " + std::to_string(source.announced - source.remaining) +
                                               " of " + std::to_string(source.announced) + " bytes (" +
                                               method_name(req.method) + " " + redact(url) + ")");
  if (sink.failure) std::rethrow_exception(sink.failure);
  if (sink.range_error) throw RangeError(*sink.range_error + " (" + method_name(req.method) + " " + redact(url) + ")");
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.error_status)) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The first address passed check_address(), so a refused protocol is a redirect's.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) text = "redirect refused: " + refused_why(ctx.options.plain_http) + " (" + text + ")";
    // curl says "Couldn't connect to server" for a refused connection as for any other; the
    // system's error tells them apart (ECONNREFUSED, or WSAECONNREFUSED on Windows).
    if (rc == CURLE_COULDNT_CONNECT) {
      long os_error = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
      if (os_error == static_cast<long>(std::errc::connection_refused) || os_error == 10061L) text += ": Connection refused";
    }
    if (!route.proxy.empty()) text += " (through proxy " + proxy::shown(route.proxy) + ")";
    throw TransportError(static_cast<int>(rc), text + " (" + method_name(req.method) + " " + redact(url) + ")");
  }

  Response r;
  r.status = status;
  r.headers = std::move(headers.headers);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  r.url = effective ? effective : url;
  r.body = std::move(sink.memory);
  return r;
}

Download run_download(CURL* h, const Context& ctx, const Request& request, const std::filesystem::path& target,
                      const Expect& expect) {
  const Resume* resume = expect.resume ? &*expect.resume : nullptr;
  Sink sink;
  sink.to_file = true;
  sink.env = ctx.options.env ? ctx.options.env : &Env::system();
  sink.total = expect.size;
  // The temporary name does not hold the target's: a legal name of any length downloads.
  sink.temp = resume ? resume->partial : target.parent_path() / agent_temp_name();
  Request req = request;
  if (resume) {
    sink.resume = resume;
    // Without a strong validator a range could join the bytes of two versions: none is asked.
    if (resume->offset > 0 && expect.size && resume->offset < *expect.size && is_strong_etag(resume->if_range)) {
      sink.asked_from = resume->offset;
      req.headers["Range"] = "bytes=" + std::to_string(resume->offset) + "-";
      req.headers["If-Range"] = resume->if_range;
    }
  }
  struct Cleanup {
    Sink& s;
    bool keep = false;
    ~Cleanup() {
      s.out.reset();  // closed quietly: a failure is already on its way
      if (keep) return;
      // A resumable partial that this answer never opened stays as the earlier attempt left it.
      if (s.opened || (s.resume && s.range_error)) {
        try {
          s.env->remove(s.temp);
        } catch (const std::exception&) {
          // A leftover of the agent's own shape: the next start removes it.
        }
      }
    }
  } cleanup{sink};
  // A cut transfer of a resumable download keeps what it wrote, provided all of it can belong
  // to the document (no more bytes than its size).
  auto keep_cut_partial = [&] {
    if (!resume || !sink.opened || !sink.keepable || sink.size_on_disk() == 0 ||
        (expect.size && sink.size_on_disk() > *expect.size))
      return;
    try {
      sink.out->close();
      sink.out.reset();
      cleanup.keep = true;
    } catch (const std::exception&) {
      // What reached the disk is not known: nothing is kept.
    }
  };
  auto where = [&] { return std::string(" (") + method_name(req.method) + " " + redact(req.url) + ")"; };

  Response r;
  try {
    r = run(h, ctx, req, sink);
  } catch (const RangeError&) {
    throw;
  } catch (const TransportError&) {
    keep_cut_partial();
    throw;
  }
  if (r.status >= 400 || sink.error_status) {
    long status = sink.error_status ? sink.error_status : r.status;
    if (status == 416 && sink.asked_from > 0) {
      sink.range_error = "storage refused the range";
      throw RangeError("storage answered 416 to a request for bytes " + std::to_string(sink.asked_from) + "- of " +
                       std::to_string(*expect.size) + where());
    }
    StatusError e(status, std::move(r.body), "HTTP status " + std::to_string(status) + where());
    for (const auto& [k, v] : r.headers)
      if (iequals(k, "Retry-After")) {
        e.retry_after = v;
        break;
      }
    throw e;
  }
  if (!sink.opened) {
    // An empty body still makes a file; an empty partial answer continues nothing.
    if (r.status == 206 && sink.asked_from > 0) {
      sink.range_error = "empty partial answer";
      throw RangeError("storage answered an empty 206 to a request for bytes " + std::to_string(sink.asked_from) +
                       "-" + where());
    }
    if (resume && resume->on_fresh_body) resume->on_fresh_body(r.headers);
    open_temp(sink);
  }
  disk_call(sink.temp, [&] { sink.out->close(); });
  sink.out.reset();
  // A connection that ends early looks complete to HTTP when the answer named no length, a
  // length too low, or ended its chunks: only the size the service announced tells.
  if (expect.size && sink.size_on_disk() != *expect.size) {
    const std::uint64_t got = sink.size_on_disk();
    if (resume && sink.keepable && got < *expect.size && got > 0) cleanup.keep = true;
    throw TransportError(CURLE_PARTIAL_FILE, "body ended after " + std::to_string(got) + " of " +
                                                 std::to_string(*expect.size) + " bytes" + where());
  }
  // The time goes on before the rename, so the target never shows the new bytes with the
  // time of writing.
  if (expect.modification_time) set_file_times(sink.temp, *expect.modification_time);
  Download d;
  if (expect.keep_replaced) {
    const std::filesystem::path displaced = target.parent_path() / agent_aside_name();
    d.placement = disk_call(target, [&] { return place_file(sink.temp, target, *expect.keep_replaced, displaced); });
    if (!d.placement.placed && !d.placement.displaced)
      throw TargetBusy("'" + target.string() + "' is open in another program and cannot be replaced now");
  } else {
    disk_call(target, [&] { sink.env->rename(sink.temp, target); });
  }
  // A new file that did not take its place is dropped; one that did is no temporary any more.
  cleanup.keep = d.placement.placed;
  d.status = r.status;
  d.headers = std::move(r.headers);
  d.bytes = sink.size_on_disk();
  d.resumed_from = sink.base;
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------------------

bool is_strong_etag(const std::string& etag) {
  return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

bool continues_kept_bytes(const std::string& kept, const std::optional<std::string>& answered) {
  return is_strong_etag(kept) && answered && *answered == kept;
}

bool TransportError::timed_out() const noexcept { return code_ == CURLE_OPERATION_TIMEDOUT; }

Limits limits_from_environment() {
  Limits d;
  d.service_total = env_number("ZARVO_CALL_TIMEOUT", d.service_total);
  d.storage_min_rate = static_cast<long>(env_number("ZARVO_STORAGE_MIN_RATE", static_cast<double>(d.storage_min_rate)));
  d.storage_stall = env_number("ZARVO_STORAGE_STALL_TIME", d.storage_stall);
  d.storage_total_rate = env_number("ZARVO_TRANSFER_MIN_RATE_KIB", d.storage_total_rate);
  const double mib = env_number("ZARVO_MAX_ANSWER_MB", static_cast<double>(d.max_answer >> 20));
  // Beyond 2^40 MiB the limit is none in practice; the bound keeps the product in range.
  d.max_answer = static_cast<std::uint64_t>(std::min(mib, 1099511627776.0) * 1048576.0);
  if (d.max_answer == 0) d.max_answer = 1;
  return d;
}

double storage_total(const Limits& limits, std::uint64_t bytes) {
  const double rate = limits.storage_total_rate > 0 ? limits.storage_total_rate * 1024.0 : 16.0 * 1024.0;
  return std::max(0.0, limits.storage_total_base) + static_cast<double>(bytes) / rate;
}

void TrafficCounter::add(std::uint64_t requests, std::uint64_t down, std::uint64_t up) {
  requests_ += requests;
  bytes_down_ += down;
  bytes_up_ += up;
}

Traffic TrafficCounter::now() const { return {requests_.load(), bytes_down_.load(), bytes_up_.load()}; }

Traffic TrafficCounter::take() { return {requests_.exchange(0), bytes_down_.exchange(0), bytes_up_.exchange(0)}; }

bool Config::plain_http() const { return starts_with_nocase(service_url, "http://"); }

void check_address(const std::string& url, bool plain_http) {
  if (starts_with_nocase(url, "https://")) return;
  if (plain_http && starts_with_nocase(url, "http://")) return;
  throw TransportError(CURLE_UNSUPPORTED_PROTOCOL,
                       "address refused: " + refused_why(plain_http) + " (" + redact(url) + ")");
}

std::size_t json_depth(std::string_view text, std::size_t stop_after) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        if (++depth > deepest && (deepest = depth) > stop_after) return deepest;
        break;
      case ']': case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

nlohmann::ordered_json parse_json(const std::string& text, const std::string& source) {
  if (json_depth(text) > kMaxJsonDepth)
    throw BodyError(source + " is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw BodyError(source + " is not JSON: " + e.what());
  }
}

void reread_system_store() {
  std::lock_guard lock(roots_mutex);
  roots_read.reset();
}

Trust Trust::agent_bundle(const Config& config) {
  Trust t;
  t.system_store_file = config.system_store;
  if (config.ca_bundle.empty())
    t.system_store = true;
  else
    t.ca_files.push_back(config.ca_bundle);
  return t;
}

Trust Trust::phase(const Config& config) {
  Trust t;
  t.system_store = true;
  t.system_store_file = config.system_store;
  t.ca_files.push_back(config.workdir / "AmazonRootCA1.pem");
  t.optional_ca_files.push_back(config.workdir / "amazon_cert.pem");
  return t;
}

namespace {
Options options_of(const Config& config, Trust trust) {
  Options o;
  o.pacing = config.pacing;
  o.trust = std::move(trust);
  o.plain_http = config.plain_http();
  o.limits = config.limits;
  o.traffic = config.traffic;
  o.env = config.env;
  o.stop_transfers = config.stop_transfers;
  return o;
}
}  // namespace

Options Options::agent(const Config& config) {
  Options o = options_of(config, Trust::agent_bundle(config));
  o.timeouts = {30, 0, 120};
  o.total_cap = o.limits.service_total;
  return o;
}

Options Options::service_pool(const Config& config, Headers headers, std::size_t max_connections, Timeouts timeouts) {
  Options o = options_of(config, Trust::phase(config));
  o.default_headers = std::move(headers);
  o.max_connections = max_connections;
  o.timeouts = timeouts;
  o.total_cap = o.limits.service_total;
  return o;
}

Options Options::storage(const Config& config, std::size_t max_connections) {
  Options o = options_of(config, Trust::phase(config));
  o.implicit_headers = false;
  o.max_connections = max_connections;
  o.with_storage_limits();
  return o;
}

Options& Options::with_storage_limits() {
  timeouts = {limits.storage_connect, 0, limits.storage_stall};
  min_rate = limits.storage_min_rate;
  total_cap = 0;
  storage_transfer = true;
  return *this;
}

Request get(std::string url, Headers headers) {
  Request r;
  r.method = Method::Get;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

Request post(std::string url, Headers headers) {
  Request r;
  r.method = Method::Post;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

Request post_form(std::string url, Params form, Headers headers) {
  Request r = post(std::move(url), std::move(headers));
  r.body.kind = Body::Kind::Form;
  r.body.form = std::move(form);
  return r;
}

Request post_json(std::string url, const nlohmann::ordered_json& body, Headers headers) {
  Request r = post(std::move(url), std::move(headers));
  r.body.kind = Body::Kind::Raw;
  r.body.data = body.dump();
  r.body.content_type = "application/json";
  return r;
}

Request put_bytes(std::string url, std::string bytes, Headers headers) {
  Request r;
  r.method = Method::Put;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body.kind = Body::Kind::Raw;
  r.body.data = std::move(bytes);
  return r;
}

Request put_file(std::string url, std::filesystem::path file, Headers headers, std::optional<std::uint64_t> length) {
  Request r;
  r.method = Method::Put;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body.kind = Body::Kind::File;
  r.body.file = std::move(file);
  r.body.file_length = length;
  return r;
}

std::optional<std::string> Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

nlohmann::ordered_json Response::json() const { return parse_json(body, "answer from " + redact(url)); }

const Response& Response::raise_for_status() const {
  if (status >= 400) {
    std::string b = body.size() > kErrorBodyMax ? body.substr(0, kErrorBodyMax) : body;
    StatusError e(status, std::move(b), "HTTP status " + std::to_string(status) + " (" + redact(url) + ")");
    e.retry_after = header("Retry-After");
    throw e;
  }
  return *this;
}

bool is_busy_status(long status) { return status == 429 || status == 503; }

std::optional<double> retry_after_seconds(const std::optional<std::string>& value,
                                          std::chrono::system_clock::time_point now, double cap) {
  if (!value) return std::nullopt;
  std::string_view t = *value;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  const double limit = std::max(0.0, cap);
  if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Delta-seconds; a number too long for any clock is as good as the cap.
    if (t.size() > 9) return limit;
    return std::min(static_cast<double>(std::stol(std::string(t))), limit);
  }
  // An HTTP-date ("Wed, 21 Oct 2026 07:28:00 GMT", or the two obsolete forms). curl_getdate
  // reads far more than dates ("now", "20 s"), so the text must at least hold a name (of the
  // day or month) and a time of day.
  const std::string text(t);
  const bool has_letters = std::any_of(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  const bool has_colon = text.find(':') != std::string::npos;
  if (!has_letters || !has_colon) return std::nullopt;
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto then = std::chrono::system_clock::from_time_t(at);
  if (then <= now) return std::nullopt;
  const double seconds = std::chrono::duration<double>(then - now).count();
  return std::min(std::ceil(seconds), limit);
}

void ServiceBusy::until(std::chrono::system_clock::time_point t) {
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::int64_t cur = until_ms_.load();
  while (ms > cur && !until_ms_.compare_exchange_weak(cur, ms)) {
  }
}

double ServiceBusy::remaining(std::chrono::system_clock::time_point now) const {
  const std::int64_t ms = until_ms_.load();
  const std::int64_t n = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms > n ? static_cast<double>(ms - n) / 1000.0 : 0.0;
}

std::string failure_kind(const TransportError& e) {
  const std::string text = e.what();
  auto has = [&text](const char* s) { return text.find(s) != std::string::npos; };
  if (has("(through proxy ")) {
    if (has("CONNECT tunnel failed") || e.code() == CURLE_PROXY) return "proxy refused";
    if (e.code() == CURLE_COULDNT_CONNECT || e.code() == CURLE_COULDNT_RESOLVE_PROXY) return "proxy not reachable";
  }
  switch (e.code()) {
    case CURLE_COULDNT_CONNECT:
      return has("refused") ? "connection refused" : "no connection";
    case CURLE_OPERATION_TIMEDOUT: return "timed out";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "host name not resolved";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return "connection closed";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return "TLS failed";
    case CURLE_UNSUPPORTED_PROTOCOL: return "address refused";
    default: return "no answer";
  }
}

namespace {

std::chrono::system_clock::time_point pacing_now(const Pacing& p) {
  return p.clock ? p.clock->now() : std::chrono::system_clock::now();
}

// Notes the Retry-After of a busy answer; the seconds to wait before the one more attempt, or
// nothing when this answer is final.
std::optional<double> busy_wait(const Pacing& p, const Request& req, long status,
                                const std::optional<std::string>& retry_after, bool first) {
  if (!is_busy_status(status)) return std::nullopt;
  const auto now = pacing_now(p);
  const auto wait = retry_after_seconds(retry_after, now, p.retry_after_max);
  if (!wait) return std::nullopt;
  if (p.busy) p.busy->until(now + std::chrono::milliseconds(static_cast<std::int64_t>(*wait * 1000)));
  if (!first || !req.wait_retry_after || !p.clock) return std::nullopt;
  log_window(Level::Warning, "HTTP status " + std::to_string(status) + " (" + method_name(req.method) + " " +
                                 redact(req.url) + "): the service asks to wait (Retry-After: " + printable(*retry_after) +
                                 "), sent again in " + std::to_string(static_cast<long>(*wait)) + " s");
  return wait;
}

// Waits `seconds` on the pacing's clock; true when "Sync now" or "Exit" cut the wait short.
bool pace(const Pacing& p, double seconds) {
  if (p.wake) return p.clock->wait(*p.wake, seconds);
  p.clock->sleep(seconds);
  return false;
}

template <typename F>
Response paced_perform(const Pacing& p, const Request& req, F&& attempt) {
  Response r = attempt();
  const auto wait = busy_wait(p, req, r.status, r.header("Retry-After"), true);
  if (!wait || pace(p, *wait)) return r;
  r = attempt();
  busy_wait(p, req, r.status, r.header("Retry-After"), false);
  return r;
}

template <typename F>
Download paced_download(const Pacing& p, const Request& req, F&& attempt) {
  std::optional<double> wait;
  try {
    return attempt();
  } catch (const StatusError& e) {
    wait = busy_wait(p, req, e.status(), e.retry_after, true);
    if (!wait) throw;
    if (pace(p, *wait)) throw;
  }
  try {
    return attempt();
  } catch (const StatusError& e) {
    busy_wait(p, req, e.status(), e.retry_after, false);
    throw;
  }
}

}  // namespace

std::string url_host(const std::string& url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::string redact(const std::string& url) {
  auto cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

// ---------------------------------------------------------------------------------------
// Client

struct Client::Impl {
  Options options;
  TrustPtr trust;  // before easy: the handle goes first, then the share it uses
  Easy easy;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->trust = trust_for(trust_pem(options.trust));
  impl_->options = std::move(options);
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Response Client::perform(const Request& request) {
  Context ctx{impl_->options, impl_->trust->store.get(), impl_->trust->share};
  return paced_perform(impl_->options.pacing, request, [&] {
    Sink sink;
    return run(impl_->easy.get(), ctx, request, sink);
  });
}

Download Client::download(const Request& request, const std::filesystem::path& target, const Expect& expect) {
  Context ctx{impl_->options, impl_->trust->store.get(), impl_->trust->share};
  return paced_download(impl_->options.pacing, request,
                        [&] { return run_download(impl_->easy.get(), ctx, request, target, expect); });
}

const Options& Client::options() const { return impl_->options; }

// ---------------------------------------------------------------------------------------
// Pool

// The easy handles of a pool, and of its storage pool, which takes its slots from the same set:
// one task's address request and its storage transfer run one after the other, so one bound
// covers both, and a handle keeps a connection to each of the two hosts.
struct Slots {
  std::size_t max = 1;
  std::mutex mutex;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Easy>> idle;  // LIFO: the warmest connection first
  std::size_t made = 0;
  std::atomic<long> hosts{1};  // connections each handle keeps: 2 once storage() was asked for

  std::unique_ptr<Easy> acquire() {
    std::unique_lock lock(mutex);
    freed.wait(lock, [&] { return !idle.empty() || made < max; });
    if (!idle.empty()) {
      auto e = std::move(idle.back());
      idle.pop_back();
      return e;
    }
    ++made;
    lock.unlock();
    try {
      return std::make_unique<Easy>();
    } catch (...) {
      std::lock_guard again(mutex);
      --made;
      freed.notify_one();
      throw;
    }
  }

  void release(std::unique_ptr<Easy> e) {
    {
      std::lock_guard lock(mutex);
      idle.push_back(std::move(e));
    }
    freed.notify_one();
  }
};

struct Pool::Impl {
  Options options;
  TrustPtr trust;  // its share of DNS answers and TLS sessions serves every slot
  std::shared_ptr<Slots> slots;

  std::once_flag storage_made;
  std::unique_ptr<Pool> storage;  // see Pool::storage()

  template <typename F>
  auto with_handle(F&& f) {
    auto e = slots->acquire();
    struct Back {
      Slots& slots;
      std::unique_ptr<Easy>& e;
      ~Back() { slots.release(std::move(e)); }
    } back{*slots, e};
    // One kept connection per handle and host: the pool never holds more than max_connections
    // to a host.
    Context ctx{options, trust->store.get(), trust->share, slots->hosts.load()};
    return f(e->get(), ctx);
  }
};

Pool::Pool(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.max_connections == 0) throw std::invalid_argument("a pool needs at least one connection");
  global_init();
  impl_->trust = trust_for(trust_pem(options.trust));
  impl_->slots = std::make_shared<Slots>();
  impl_->slots->max = options.max_connections;
  impl_->options = std::move(options);
}

Pool::~Pool() {
  // Handles first: a share cannot be cleaned up while handles still use it.
  impl_->storage.reset();
  std::lock_guard lock(impl_->slots->mutex);
  impl_->slots->idle.clear();
}

Pool& Pool::storage() {
  std::call_once(impl_->storage_made, [this] {
    // The storage form of this pool's options: no default headers, the storage limits.
    Options o = impl_->options;
    o.default_headers.clear();
    o.implicit_headers = false;
    o.with_storage_limits();
    auto pool = std::unique_ptr<Pool>(new Pool());
    pool->impl_->options = std::move(o);
    pool->impl_->trust = impl_->trust;  // the same sessions and trusted store
    pool->impl_->slots = impl_->slots;
    impl_->slots->hosts = 2;
    impl_->storage = std::move(pool);
  });
  return *impl_->storage;
}

Pool::Pool() : impl_(std::make_unique<Impl>()) {}

// The pool's slot is given back while a busy answer is waited out.
Response Pool::perform(const Request& request) {
  return paced_perform(impl_->options.pacing, request, [&] {
    return impl_->with_handle([&](CURL* h, const Context& ctx) {
      Sink sink;
      return run(h, ctx, request, sink);
    });
  });
}

Download Pool::download(const Request& request, const std::filesystem::path& target, const Expect& expect) {
  return paced_download(impl_->options.pacing, request, [&] {
    return impl_->with_handle(
        [&](CURL* h, const Context& ctx) { return run_download(h, ctx, request, target, expect); });
  });
}

const Options& Pool::options() const { return impl_->options; }

// ---------------------------------------------------------------------------------------

Response request(const Config& config, const Request& req) {
  // A client of its own per call: the connection is released when the call ends, and the
  // trust is read afresh (start-up appends to the bundle after its first calls).
  Client client(Options::agent(config));
  return client.perform(req);
}

}  // namespace zarvo::http
