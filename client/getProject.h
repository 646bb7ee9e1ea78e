// The service's records and the plain read operations, plus folder creation.
//
// Records are kept whole, exactly as received (nlohmann::ordered_json keeps key order), and
// only the fields named below are read. Every operation is a blocking call on the calling
// thread, through http::request() (the agent's trust, this thread's reused connection).
//
// Failures: except for getProjectUUID, which logs and gives nothing, every operation passes
// its failure on: http::TransportError (no answer), http::BodyError (a body that is not
// JSON, or lacks a field that is read), and for create_folder_infrakit nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/http.h"
#include "client/records.h"

namespace zarvo {

// A document record together with the project name the caller gave.
struct DocumentEntry {
  Record record;
  std::string project;
};

// The marker a folder listing gives instead of a list when its "status" is not true.
inline constexpr const char* kEmptyListing = "empty";

// GET `url` with the service header of `apiKey`; the answer as it came (any status).
http::Response getProperty(const http::Config& net, const std::string& apiKey, const std::string& url);

// The parsed answer of GET baseUrl + "/v1/projects", whatever the status.
nlohmann::ordered_json getAllProjects(const http::Config& net, const std::string& baseUrl, const std::string& apiKey);

// The first project whose name has the key of `projectName` (project_name_key(): white space
// at the ends cut, NFC, lower case), or nothing; every failure is logged at ERROR and gives nothing.
std::optional<Project> getProjectUUID(const http::Config& net, const std::string& baseUrl, const std::string& apiKey, const std::string& projectName);

// The folder records of one project's whole tree, sorted by "depth" (stable), filtered:
//   getPlans true:  folders whose "folderPath" contains "Plaene" or "Pläne", or whose "name"
//                   is one of them, each once;
//   getPlans false: the device filter; each of three tests that holds appends the folder
//                   once more: name is "00 ZARVO-PILOT-DATA"; name is "root"; name is not
//                   "_trash" and folderPath contains `sn`, or name contains `sn`.
// Nothing (the marker kEmptyListing) when the listing's "status" is not JSON true.
// A folder record that cannot be read (parse_listing(): a number out of range, too deep, too
// long) or used (folder_record_fault(): no text uuid, name or folderPath, a depth that is not
// a whole number) is passed over and reported through
// `warnings` (without one: a WARNING each time); the rest of the listing is used. A depth
// written as 1.0 is the whole number 1, and the record comes with it as 1.
std::optional<Folders> getFolders(const http::Config& net, const std::string& folderUUID, const std::string& baseUrl, const http::Headers& hed,
                                  const std::string& typeFolder, const std::string& sn, bool getPlans,
                                  RecordWarnings* warnings = nullptr);

// The same listing; the folders whose "folderPath" is exactly "/00 ZARVO-PILOT-DATA".
std::optional<Folders> getAllFolders(const http::Config& net, const std::string& folderUUID, const std::string& baseUrl,
                                     const http::Headers& hed, const std::string& typeFolder,
                                     RecordWarnings* warnings = nullptr);

// The documents of each folder in turn, one call per folder, entries in the answers' order.
// A record that cannot be read (parse_listing()) is passed over and reported through
// `warnings` (without one: a WARNING each time).
std::vector<DocumentEntry> download_infrakit_documents(const http::Config& net, const std::string& baseUrl, const http::Headers& hed,
                                                       const Folders& folders, const std::string& project,
                                                       RecordWarnings* warnings = nullptr);

// How a documents listing of folder `folder_uuid` reports a record it passed over: the key
// and the text of its WARNING.
std::string documents_record_key(const std::string& folder_uuid, const PassedOver& record);
std::string documents_record_text(const std::string& folder_uuid, const PassedOver& record);

// The user record of `UUID` (whatever the status).
nlohmann::ordered_json getDocumentUsername(const http::Config& net, const std::string& UUID, const std::string& baseUrl,
                                           const http::Headers& hed);

// The equipment list of GET url + projectUUID (whatever the status).
nlohmann::ordered_json getEquipmentByProject(const http::Config& net, const std::string& projectUUID, const std::string& url,
                                             const http::Headers& hed);

struct CreatedFolder {
  long status = 0;
  nlohmann::ordered_json body;  // the new folder's record on success
};

// POST baseUrl + "/v1/folder" with the query "parentUuid" and "name" and an empty body. The
// status is not judged here. `timeouts` replaces the agent's defaults when given.
CreatedFolder create_folder_infrakit(const http::Config& net, const std::string& baseUrl, const http::Headers& hed,
                                     const std::string& parentUuid, const std::string& name,
                                     std::optional<http::Timeouts> timeouts = std::nullopt);

// Unicode lower case (full mapping, root locale) of UTF-8 text.
std::string unicode_lower(const std::string& text);
// Unicode normalisation form C of UTF-8 text: "Su\u0308d" (NFD) and "S\u00fcd" give the same
// bytes. Text that is not valid UTF-8 comes back as it is.
std::string unicode_nfc(const std::string& text);

// `text` without the white space (blanks, tabs, CR, LF, VT, FF) at either end.
std::string trim_white_space(std::string_view text);

// The key under which two site (project) names count as one: white space at either end cut,
// Unicode NFC, then lower case. " Su\u0308d\r\n" as the PC writes it and "S\u00fcd" in the
// cloud have one key.
std::string project_name_key(const std::string& name);

// The service header for `apiKey`: "Authorization" with "Bearer " and the key.
http::Headers service_header(const std::string& apiKey);

}  // namespace zarvo
