// A small libcurl client for the tests of the fake service: one easy handle, reused, so
// its connections stay open between requests.
#pragma once

#include <curl/curl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::fake::test {

// Result of one transfer. `code` tells only whether the transfer itself worked: a 404 still gives
// CURLE_OK with status 404, while a refused connection gives an error code, status 0 and curl's
// text in `error`.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;  // the answer's header lines as received
  std::string error;
  // Throws on a body that is not JSON, an empty one included.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Owns its easy handle, hence no copies. One object must not be used by two threads at once.
class Curl {
 public:
  explicit Curl(std::string ca_file = "") : ca_(std::move(ca_file)), h_(curl_easy_init()) {
    if (!h_) throw std::runtime_error("curl_easy_init failed");
  }
  ~Curl() { curl_easy_cleanup(h_); }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  double timeout = 20;  // seconds for the whole transfer

  // `body` == nullptr: no body (a POST then goes with "Content-Length: 0").
  Reply request(const std::string& method, const std::string& url,
                const std::vector<std::string>& headers = {}, const std::string* body = nullptr) {
    // Drops the options of the previous request but keeps open connections, so no method, body or
    // header carries over.
    curl_easy_reset(h_);
    Reply r;
    char err[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    // 20 becomes 20000 ms. A value below 0.001 is cut to 0, which curl takes as no limit.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout * 1000));
    if (!ca_.empty()) {
      curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
      // Clearing the default directory leaves the given file as the source of trusted CAs.
      curl_easy_setopt(h_, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Curl::write);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Curl::write);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
    curl_slist* list = nullptr;
    for (auto& h : headers) list = curl_slist_append(list, h.c_str());
    if (method == "GET") {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(h_, CURLOPT_POST, 1L);
      // curl does not copy the data, so `body` must live until the transfer ends. A null pointer
      // here would make curl ask its read callback for the body.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body ? body->data() : "");
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    } else {
      // Replaces only the verb: with a body curl works as for a POST, without one as for a GET.
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (body) {
        curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      }
    }
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    r.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    r.error = err;
    // curl keeps the list pointer and makes no copy, so it can be freed only after the transfer.
    curl_slist_free_all(list);
    return r;
  }

  Reply get(const std::string& url, const std::vector<std::string>& headers = {}) {
    return request("GET", url, headers);
  }
  Reply post(const std::string& url, const std::vector<std::string>& headers = {},
             const std::string& body = "") {
    return request("POST", url, headers, &body);
  }
  Reply put(const std::string& url, const std::string& body, std::vector<std::string> headers = {}) {
    // Without this header curl would label the body as form data.
    headers.push_back("Content-Type: application/octet-stream");
    return request("PUT", url, headers, &body);
  }

  // New connections opened by the last transfer; 0 means an open one was reused.
  long connects() {
    long n = 0;
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &n);
    return n;
  }
  std::string escape(const std::string& s) {
    char* e = curl_easy_escape(h_, s.data(), static_cast<int>(s.size()));
    std::string out = e;
    curl_free(e);
    return out;
  }

 private:
  static size_t write(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    // Any other count would make curl abort the transfer with a write error.
    return size * n;
  }
  std::string ca_;
  CURL* h_;
};

}  // namespace zarvo::fake::test
