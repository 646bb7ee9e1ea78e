#include "client/getProject.h"

#include <algorithm>

#include "platform/text.h"
#include "log/logger.h"

namespace zarvo {

namespace {

// Serves as a folder name in getFolders() and, with a leading "/", as a whole path in
// getAllFolders(); a change here moves both filters.
constexpr const char* kPilotData = "00 ZARVO-PILOT-DATA";

// Compares bytes, so case counts. An empty `part` is found in every text: with an empty `sn`,
// getFolders() would select every folder.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The failure of an answer that is not a success: "HTTP status 503 (address)", and the
// "message" of a JSON error body when it has one, plus `why` (what reading it failed on).
[[noreturn]] void fail_with_status(const http::Response& answer, const std::string& why = "") {
  std::string text = "HTTP status " + std::to_string(answer.status) + " (" + http::redact(answer.url) + ")";
  try {
    const auto body = http::parse_json(answer.body, "answer");
    if (body.is_object() && body.contains("message") && body["message"].is_string())
      text += ": " + printable(body["message"].get<std::string>());
  } catch (const std::exception&) {
    // Not JSON: the status says it all.
  }
  if (!why.empty()) text += " (" + why + ")";
  http::StatusError e(answer.status, answer.body.substr(0, 64 * 1024), text);
  e.retry_after = answer.header("Retry-After");
  throw e;
}

// Reads an answer through `read`. A busy or broken service (429, 5xx) is a failure with its
// status whatever the body holds; another answer that is not a success is read as usual, and
// when reading fails, the failure names the status instead of the body's shape.
template <typename F>
auto read_answer(const http::Response& answer, F&& read) {
  if (answer.status == 429 || answer.status >= 500) fail_with_status(answer);
  try {
    return read();
  } catch (const http::BodyError& e) {
    if (answer.status < 200 || answer.status >= 300) fail_with_status(answer, e.what());
    throw;
  }
}

// GET of one folder tree, with the "status" check; the folders sorted by depth, smallest
// first, equal depths in the service's order. The records are moved out of the parsed
// answer, never copied: a project's listing is read several times per iteration and holds
// every folder of the project.
//
// A record that cannot be read (parse_listing()) or used (folder_record_fault()) is passed
// over, reported through `warnings` under a key of the project, the record and the fault; the
// others are used. A depth written as a number without fraction (1.0) is stored as the whole
// number it is.
std::optional<Folders> folder_tree(const http::Config& net, const std::string& folderUUID, const std::string& baseUrl, const http::Headers& hed,
                                   const std::string& typeFolder, RecordWarnings* warnings) {
  auto answer = http::request(net, http::get(baseUrl + "/v1/" + typeFolder + "/" + folderUUID + "/folders?depth=-1", hed));
  std::vector<PassedOver> unread;
  auto listing = read_answer(answer, [&] {
    auto l = parse_listing(answer.body, "answer from " + http::redact(answer.url), "folders", unread);
    if (!l.is_object()) throw http::BodyError("folder listing is not an object");
    return l;
  });
  answer.body.clear();
  answer.body.shrink_to_fit();
  if (!listing.is_object()) throw http::BodyError("folder listing is not an object");
  auto status = listing.find("status");
  if (status == listing.end() || !(status->is_boolean() && status->get<bool>())) return std::nullopt;

  field(listing, "folders");
  auto& all = listing["folders"];
  if (!all.is_array()) throw http::BodyError("field \"folders\" is not a list");
  const auto pass_over = [&](const std::string& label, const std::string& fault) {
    warn_record(warnings, "folder record\n" + folderUUID + "\n" + label + "\n" + fault,
                "folder record " + label + " in the folder listing of " + typeFolder + " " + printable(folderUUID) +
                    " cannot be used, passed over: " + fault);
  };
  for (const auto& p : unread) pass_over(p.label, p.fault);
  std::vector<std::pair<std::int64_t, Record*>> keyed;
  keyed.reserve(all.size());
  for (auto& f : all) {
    if (const auto fault = folder_record_fault(f)) {
      pass_over(record_label(f), *fault);
      continue;
    }
    const std::int64_t depth = *whole_value(f["depth"]);
    if (!f["depth"].is_number_integer()) f["depth"] = depth;
    keyed.emplace_back(depth, &f);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Folders sorted;
  sorted.reserve(keyed.size());
  for (auto& [depth, f] : keyed) sorted.push_back(std::move(*f));
  return sorted;
}

// The reference points into `object`: it ends when the record is moved, changed or destroyed.
const std::string& text_ref(const nlohmann::ordered_json& object, const char* name) {
  const auto& v = field(object, name);
  if (!v.is_string()) throw http::BodyError(std::string("field \"") + name + "\" is not text");
  return v.get_ref<const std::string&>();
}

}  // namespace

std::string unicode_lower(const std::string& text) { return lower_case_text(text); }

std::string unicode_nfc(const std::string& text) { return nfc_text(text); }

std::string trim_white_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::string project_name_key(const std::string& name) { return unicode_lower(unicode_nfc(trim_white_space(name))); }

http::Headers service_header(const std::string& apiKey) { return {{"Authorization", "Bearer " + apiKey}}; }

// http::request() builds a new client for each call, so nothing is reused between two calls; a
// loop over many addresses should hold one http::Client, as download_infrakit_documents() does.
http::Response getProperty(const http::Config& net, const std::string& apiKey, const std::string& url) {
  return http::request(net, http::get(url, service_header(apiKey)));
}

nlohmann::ordered_json getAllProjects(const http::Config& net, const std::string& baseUrl, const std::string& apiKey) {
  const auto answer = getProperty(net, apiKey, baseUrl + "/v1/projects");
  return read_answer(answer, [&] { return answer.json(); });
}

std::optional<Project> getProjectUUID(const http::Config& net, const std::string& baseUrl, const std::string& apiKey, const std::string& projectName) {
  try {
    auto answer = getProperty(net, apiKey, baseUrl + "/v1/projects");
    if (answer.status >= 400) {
      log_window(Level::Error, "get Projects failed: HTTP status " + std::to_string(answer.status));
      return std::nullopt;
    }
    auto list = answer.json();
    if (!list.is_array()) throw http::BodyError("project list is not a list");
    std::vector<Project> projects;
    projects.reserve(list.size());
    for (const auto& p : list) {
      // An entry without an id, a text uuid or a text name names no project: passed over (the
      // provisioning step reports it), so one odd entry does not hide every other project.
      if (!p.is_object() || !p.contains("id") || !p.contains("uuid") || !p["uuid"].is_string() || !p.contains("name") ||
          !p["name"].is_string())
        continue;
      projects.push_back({p["id"], p["uuid"].get<std::string>(), p["name"].get<std::string>()});
    }
    // The PC may write the name decomposed (NFD) or with blanks and line breaks around it.
    const std::string wanted = project_name_key(projectName);
    for (auto& p : projects)
      if (project_name_key(p.name) == wanted) return std::move(p);
    log_window(Level::Error, "Project not found in Infrakit! Do you have rights to this project " + printable(projectName) +
                                 " ?");
    return std::nullopt;
  } catch (const http::TransportError& e) {
    log_window(Level::Error, std::string("Connection error in getProjectUUID: ") + printable(e.what()));
  } catch (const std::exception& e) {
    log_window(Level::Error, std::string("Unexp. error in getProjectUUID: ") + printable(e.what()));
  }
  return std::nullopt;
}

std::optional<Folders> getFolders(const http::Config& net, const std::string& folderUUID, const std::string& baseUrl, const http::Headers& hed,
                                  const std::string& typeFolder, const std::string& sn, bool getPlans,
                                  RecordWarnings* warnings) {
  auto sorted = folder_tree(net, folderUUID, baseUrl, hed, typeFolder, warnings);
  if (!sorted) return std::nullopt;
  Folders result;
  result.reserve(sorted->size());
  for (auto& f : *sorted) {
    const std::string& name = text_ref(f, "name");
    const std::string& path = text_ref(f, "folderPath");
    int times = 0;
    if (getPlans) {
      times = contains(path, "Plaene") || contains(path, "Pläne") || name == "Plaene" || name == "Pläne";
    } else {
      // Three independent tests: a folder can be listed more than once.
      times += name == kPilotData;
      times += name == "root";
      times += (name != "_trash" && contains(path, sn)) || contains(name, sn);
    }
    for (int i = 1; i < times; ++i) result.push_back(f);
    if (times > 0) result.push_back(std::move(f));  // last use of f: name and path die with it
  }
  return result;
}

std::optional<Folders> getAllFolders(const http::Config& net, const std::string& folderUUID, const std::string& baseUrl,
                                     const http::Headers& hed, const std::string& typeFolder, RecordWarnings* warnings) {
  auto sorted = folder_tree(net, folderUUID, baseUrl, hed, typeFolder, warnings);
  if (!sorted) return std::nullopt;
  Folders result;
  const std::string devices = std::string("/") + kPilotData;
  for (auto& f : *sorted)
    if (text_ref(f, "folderPath") == devices) result.push_back(std::move(f));
  return result;
}

std::string documents_record_key(const std::string& folder_uuid, const PassedOver& record) {
  return "document record\n" + folder_uuid + "\n" + std::to_string(record.index) + "\n" + record.fault;
}

std::string documents_record_text(const std::string& folder_uuid, const PassedOver& record) {
  return "document record " + record.label + " in the documents listing of folder " + printable(folder_uuid) +
         " cannot be used, passed over: " + record.fault;
}

std::vector<DocumentEntry> download_infrakit_documents(const http::Config& net, const std::string& baseUrl, const http::Headers& hed,
                                                       const Folders& folders, const std::string& project,
                                                       RecordWarnings* warnings) {
  std::vector<DocumentEntry> entries;
  if (folders.empty()) return entries;
  http::Client client(http::Options::agent(net));  // one connection for the whole walk, closed at its end
  for (const auto& folder : folders) {
    const auto answer = client.perform(http::get(baseUrl + "/v1/folder/" + text_field(folder, "uuid") + "/documents", hed));
    std::vector<PassedOver> unread;
    auto listing = read_answer(answer, [&] {
      auto l = parse_listing(answer.body, "answer from " + http::redact(answer.url), "documents", unread);
      const auto& documents = field(l, "documents");
      if (!documents.is_array()) throw http::BodyError("field \"documents\" is not a list");
      return l;
    });
    for (const auto& p : unread)
      warn_record(warnings, documents_record_key(text_field(folder, "uuid"), p),
                  documents_record_text(text_field(folder, "uuid"), p));
    const auto& documents = listing["documents"];
    for (const auto& d : documents) entries.push_back({d, project});
  }
  return entries;
}

nlohmann::ordered_json getDocumentUsername(const http::Config& net, const std::string& UUID, const std::string& baseUrl,
                                           const http::Headers& hed) {
  const auto answer = http::request(net, http::get(baseUrl + "/v1/user/" + UUID, hed));
  return read_answer(answer, [&] { return answer.json(); });
}

nlohmann::ordered_json getEquipmentByProject(const http::Config& net, const std::string& projectUUID, const std::string& url,
                                             const http::Headers& hed) {
  const auto answer = http::request(net, http::get(url + projectUUID, hed));
  return read_answer(answer, [&] { return answer.json(); });
}

CreatedFolder create_folder_infrakit(const http::Config& net, const std::string& baseUrl, const http::Headers& hed,
                                     const std::string& parentUuid, const std::string& name,
                                     std::optional<http::Timeouts> timeouts) {
  auto req = http::post(baseUrl + "/v1/folder", hed);
  req.query = {{"parentUuid", parentUuid}, {"name", name}};
  req.timeouts = timeouts;
  auto answer = http::request(net, req);
  // The callers judge the status; an error page that is not JSON must not hide it.
  if (answer.status >= 400) {
    try {
      return {answer.status, answer.json()};
    } catch (const http::BodyError&) {
      return {answer.status, nlohmann::ordered_json()};
    }
  }
  return {answer.status, answer.json()};
}

}  // namespace zarvo
