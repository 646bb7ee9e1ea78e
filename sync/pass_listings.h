// The documents listings of one sync pass: each folder of the device tree is listed once,
// and the remote deletion step, the download phase and the upload phase all decide on the
// same answers. The agent's own changes of the pass (folders the folder walk creates,
// uploads the upload phase starts) are applied to them, so that every decision sees the
// cloud as the agent itself left it, without asking again.
//
// A listing keeps what its one request gave (no answer, the status, the declared type, the
// parsed body), and each phase judges it by its own rule: the download phase passes over a
// folder whose listing failed, the deletion step deletes nothing in a pass with a failed
// listing, the upload phase ends with the failure.
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/getProject.h"
#include "client/http.h"

namespace zarvo {

struct DocumentsListing {
  std::exception_ptr no_answer;  // the request itself failed (http::TransportError, ...)
  std::string no_answer_text;
  long status = 0;
  std::string url;
  std::string content_type;
  std::optional<std::string> not_json;      // why the body is not JSON
  std::optional<std::string> no_documents;  // why the answer holds no list "documents"
  Record folder = Record::object();         // the answer's "folder": the listed folder itself
  std::vector<Record> documents;
  std::vector<PassedOver> passed_over;      // records of "documents" that could not be read

  // A listing of a folder the agent created in this pass: empty, and no request was made.
  static DocumentsListing created();

  // The first failure in the order a careful reader meets it: no answer, an error status,
  // an answer not declared as JSON, a body that is not JSON, no "documents". Nothing when
  // the listing can be trusted as the folder's whole content.
  std::optional<std::string> failure() const;
  bool listed() const { return !failure(); }
  bool network_failure() const;  // no answer, an error status or not declared as JSON

  // Throws the failure as the request and the parse raised it (http::TransportError,
  // http::BodyError, http::StatusError); returns when the documents can be read.
  void rethrow() const;
};

// Judges one answer of GET /v1/folder/{uuid}/documents. Pure.
DocumentsListing judge_documents_answer(const http::Response& answer);

// Connections of the listing pool and their time-outs (those of the download phase).
inline constexpr std::size_t kListingConnections = 100;
inline constexpr double kListingConnectTimeout = 15;
inline constexpr double kListingTotalTimeout = 120;

class PassListings {
 public:
  // Lists every folder of `folders` (by "uuid") not listed yet in this pass, up to
  // kListingConnections at once. A folder record without a text "uuid" is not listed. The
  // document records each new listing passed over are reported through `warnings` (without
  // one: a WARNING each).
  // Sync driver thread, while no phase reads the listings.
  void list(const http::Config& net, const std::string& baseUrl, const http::Headers& hed, const Folders& folders,
            RecordWarnings* warnings = nullptr);

  // The listing of folder `uuid` in this pass; nothing when it was never listed.
  const DocumentsListing* of(const std::string& uuid) const;

  // The agent created folder `uuid`: it is empty.
  void created_folder(const std::string& uuid);
  // The agent started the upload of `name` into folder `uuid` (full cloud path
  // `folder_path`): until its bytes arrive the cloud shows it as a pending upload.
  void started_upload(const std::string& uuid, const std::string& folder_path, const std::string& name);

  std::size_t requests() const { return requests_; }  // listing requests made

 private:
  std::map<std::string, DocumentsListing> listings_;
  std::size_t requests_ = 0;
};

}  // namespace zarvo
