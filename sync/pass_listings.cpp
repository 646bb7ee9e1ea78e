#include "sync/pass_listings.h"

#include <memory>
#include <set>

#include "client/upload.h"
#include "platform/worker_pool.h"

namespace zarvo {

namespace {

// A prefix test, so "application/json; charset=utf-8" passes too.
bool declared_json(const std::string& type) { return type.rfind("application/json", 0) == 0; }

std::string status_text(const DocumentsListing& l) {
  return "HTTP status " + std::to_string(l.status) + " (" + http::redact(l.url) + ")";
}

std::string type_text(const DocumentsListing& l) {
  return "the answer is not declared as JSON (Content-Type: " + (l.content_type.empty() ? "none" : l.content_type) + ")";
}

}  // namespace

// Status and type are filled in so that failure() finds nothing wrong with this empty listing.
DocumentsListing DocumentsListing::created() {
  DocumentsListing l;
  l.status = 200;
  l.content_type = "application/json";
  return l;
}

// The first cause wins: a 404 with an HTML body also has not_json set, but is reported by its
// status.
std::optional<std::string> DocumentsListing::failure() const {
  if (no_answer) return no_answer_text;
  if (status >= 400) return status_text(*this);
  if (!declared_json(content_type)) return type_text(*this);
  if (not_json) return not_json;
  if (no_documents) return no_documents;
  return std::nullopt;
}

bool DocumentsListing::network_failure() const {
  return no_answer || status >= 400 || !declared_json(content_type);
}

// An error answer is reported by its status, never by the shape of its body (a 429 whose JSON
// body holds no "documents" is a 429).
void DocumentsListing::rethrow() const {
  if (no_answer) std::rethrow_exception(no_answer);
  if (status >= 400) throw http::StatusError(status, "", status_text(*this));
  if (not_json) throw http::BodyError(*not_json);
  if (no_documents) throw http::BodyError(*no_documents);
}

DocumentsListing judge_documents_answer(const http::Response& answer) {
  DocumentsListing l;
  l.status = answer.status;
  l.url = answer.url;
  l.content_type = answer.header("Content-Type").value_or("");
  Record body;
  try {
    body = parse_listing(answer.body, "answer from " + http::redact(answer.url), "documents", l.passed_over);
  } catch (const std::exception& e) {
    l.not_json = e.what();
    return l;
  }
  try {
    const Record& documents = field(body, "documents");
    if (!documents.is_array()) throw http::BodyError("field \"documents\" is not a list");
  } catch (const std::exception& e) {
    l.no_documents = e.what();
    return l;
  }
  if (body.contains("folder")) l.folder = std::move(body["folder"]);
  l.documents.reserve(body["documents"].size());
  for (auto& d : body["documents"]) l.documents.push_back(std::move(d));
  return l;
}

void PassListings::list(const http::Config& net, const std::string& baseUrl, const http::Headers& hed,
                        const Folders& folders, RecordWarnings* warnings) {
  std::vector<std::string> wanted;
  std::set<std::string> named;  // a folder named twice is listed once
  for (const auto& f : folders) {
    const auto it = f.is_object() ? f.find("uuid") : f.end();
    if (it == f.end() || !it->is_string()) continue;
    const std::string& uuid = it->get_ref<const std::string&>();
    if (listings_.count(uuid) || !named.insert(uuid).second) continue;
    wanted.push_back(uuid);
  }
  if (wanted.empty()) return;

  // The service's own trust (as every other call to the service), its header on every call.
  http::Options options = http::Options::agent(net);
  options.default_headers = hed;
  options.max_connections = std::min(kListingConnections, wanted.size());
  options.timeouts = http::Timeouts{kListingConnectTimeout, kListingTotalTimeout, 0};
  std::vector<DocumentsListing> results(wanted.size());
  std::unique_ptr<http::Pool> made;
  try {
    made = std::make_unique<http::Pool>(options);
  } catch (const std::exception& e) {
    // No connection can be made: every folder of this call counts as not answered.
    for (auto& r : results) {
      r.no_answer = std::current_exception();
      r.no_answer_text = e.what();
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) listings_[wanted[i]] = std::move(results[i]);
    return;
  }
  http::Pool& pool = *made;

  {
    // Declared after the HTTP pool: every worker is joined before the pool goes.
    WorkerPool workers({options.max_connections, 0, WorkerPool::OnFailure::Continue, "listing"});
    for (std::size_t i = 0; i < wanted.size(); ++i)
      workers.submit([&, i] {
        try {
          results[i] = judge_documents_answer(pool.perform(http::get(baseUrl + "/v1/folder/" + wanted[i] + "/documents")));
        } catch (...) {
          results[i].no_answer = std::current_exception();
          results[i].no_answer_text = failure_text(results[i].no_answer);
        }
      });
    workers.wait();  // no task lets a failure out: each one is kept in its folder's listing
  }

  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Only a listing that is used reports what it passed over.
    if (results[i].listed())
      for (const auto& p : results[i].passed_over)
        warn_record(warnings, documents_record_key(wanted[i], p), documents_record_text(wanted[i], p));
    listings_[wanted[i]] = std::move(results[i]);
  }
  requests_ += wanted.size();
}

// Null means the folder has no entry at all; a failed request still yields a listing.
const DocumentsListing* PassListings::of(const std::string& uuid) const {
  const auto it = listings_.find(uuid);
  return it == listings_.end() ? nullptr : &it->second;
}

// Replaces whatever was held for this uuid; an empty uuid is ignored.
void PassListings::created_folder(const std::string& uuid) {
  if (!uuid.empty()) listings_[uuid] = DocumentsListing::created();
}

void PassListings::started_upload(const std::string& uuid, const std::string& folder_path, const std::string& name) {
  const auto it = listings_.find(uuid);
  // Without a usable listing the upload is not recorded, so a failed one does not gain documents.
  if (it == listings_.end() || !it->second.listed()) return;
  it->second.documents.push_back(Record{{"name", name}, {"folderPath", folder_path}, {"state", kStatePendingUpload}});
}

}  // namespace zarvo
