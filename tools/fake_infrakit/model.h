// The fake service's data: users, projects with their folder trees, documents, equipment,
// logpoints, positions and the storage tickets. Not thread-safe: the server holds its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_infrakit.h"

namespace zarvo::fake {

using ojson = nlohmann::ordered_json;

std::string new_uuid();

// A single-use storage address.
struct Ticket {
  enum class Kind { Download, DocumentUpload, ImageUpload } kind;
  std::string document_uuid;   // download, document upload
  std::string bytes;           // download: the bytes as they were when the address was handed out
  std::string folder_uuid;     // image upload
  std::string filename;        // image upload
  std::string creator_uuid;    // image upload
  std::int64_t size = -1;      // uploads: the announced size; -1 unknown
  std::string etag;            // download: the strong validator of that version of the bytes
};

class Model {
 public:
  struct StoredFolder {
    std::string uuid, name, project_uuid, parent_uuid;
    std::uint64_t seq = 0;
    ojson listed = ojson::object();  // Folder::listed
  };
  struct StoredDocument {
    Document doc;              // folder_path is filled in when it is handed out
    std::uint64_t seq = 0;
    double ready_at = 0;       // processing: final state from this time (seconds, steady)
    int polls_left = 0;        // processing: info answers that still show "PARSING"
  };

  std::vector<User> users;
  std::vector<Project> projects;
  std::map<std::string, StoredFolder> folders;
  std::map<std::string, StoredDocument> documents;
  std::vector<Equipment> equipment;
  std::vector<Logpoint> logpoints;
  std::set<std::string> logpoint_keys;
  std::vector<Position> positions;
  std::map<std::string, Ticket> tickets;

  // --- queries
  const User* user_by_key(const std::string& api_key) const;
  const User* user_by_uuid(const std::string& uuid) const;
  const User* user_by_name(const std::string& username) const;
  const Project* project(const std::string& uuid) const;
  bool visible(const User& user, const std::string& project_uuid) const;
  const StoredFolder* stored_folder(const std::string& uuid) const;
  std::string root_of(const std::string& project_uuid) const;
  // "/a/b" of a folder (the root's is ""); folder_path of a folder is full_path(parent) or "/".
  std::string full_path(const std::string& folder_uuid) const;
  Folder folder_view(const StoredFolder& f) const;
  std::vector<Folder> tree(const std::string& project_uuid) const;  // pre-order, creation order
  std::string find_child(const std::string& parent_uuid, const std::string& name) const;
  // A path through twins (folders of one name beside each other) follows the first twin in
  // which the rest of the path exists, else the one that holds most of it, else the first.
  std::string folder_by_path(const std::string& project_uuid, const std::string& path) const;
  Document document_view(const StoredDocument& d) const;
  std::vector<Document> folder_documents(const std::string& folder_uuid, bool listed_only) const;
  // The same as stored entries, and a stored document's record, without copying any bytes.
  std::vector<const StoredDocument*> folder_entries(const std::string& folder_uuid, bool listed_only) const;
  ojson document_record(const StoredDocument& d) const;
  // Must follow every change of `documents` made from outside the model's own functions
  // that adds or removes one or moves one to another folder: it drops the index by folder,
  // which the next listing rebuilds. The model's own changes keep the index.
  void documents_changed() { by_folder_.clear(); }

  // --- changes; each throws std::invalid_argument with a clear message on bad input
  std::string add_user(User u);
  std::string add_project(Project p);
  std::string add_folder(const std::string& parent_uuid, const std::string& name,
                         std::string uuid = "");
  std::string ensure_path(const std::string& project_uuid, const std::string& path);
  void rename_folder(const std::string& uuid, const std::string& name);
  void delete_folder(const std::string& uuid);
  std::string add_document(Document d);  // d.folder_uuid must exist; uuid generated if empty
  StoredDocument& stored_document(const std::string& uuid);
  void delete_document(const std::string& uuid);
  // A finished upload replaces the listed documents of the same name in the same folder.
  void replace_same_name(const StoredDocument& fresh);
  std::string add_equipment(const std::string& project_uuid, ojson record);

  // Adds the seed to this model (see README.md for the format).
  void seed(const ojson& seed, std::int64_t now);

  ojson to_json() const;

 private:
  const std::unordered_map<std::string, std::vector<const StoredDocument*>>& documents_by_folder() const;
  void unindex(const StoredDocument* d);  // before `d` leaves `documents`
  // The folder that holds the most of `parts` from `from` on, below `start` (see
  // folder_by_path()), with the number of parts it holds.
  std::pair<std::string, std::size_t> deepest(const std::string& start, const std::vector<std::string>& parts,
                                              std::size_t from) const;

  std::uint64_t next_seq_ = 1;
  // Documents by folder uuid, pointing into `documents`. A copied or moved model starts
  // without one (the pointers would be into the other model's documents).
  struct FolderIndex {
    std::unordered_map<std::string, std::vector<const StoredDocument*>> map;
    bool valid = false;
    FolderIndex() = default;
    FolderIndex(const FolderIndex&) {}
    FolderIndex& operator=(const FolderIndex&) {
      clear();
      return *this;
    }
    void clear() {
      map.clear();
      valid = false;
    }
  };
  mutable FolderIndex by_folder_;
};

// The service's folder name rule: not empty, no "/", not "." or "..".
void check_name(const std::string& name, const char* what);
std::string generated_content(const std::string& name, std::size_t size);
std::string base64_decode(const std::string& text);

}  // namespace zarvo::fake
