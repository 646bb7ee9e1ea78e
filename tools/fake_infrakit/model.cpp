/*
 * Keeps the fake service's users, projects, folders, documents and equipment in memory and carries
 * out the lookups and changes on them. A folder stores its parent's uuid and a creation number but
 * no path, so paths, depths and listing order are worked out when asked for. Documents are found
 * per folder through an index built on first use, which adding and deleting must keep in step. A
 * seed goes through the same add functions, users before projects and folders before documents,
 * because later entries refer to earlier ones. The model's data is not locked here, so callers
 * must hold the lock, even for const lookups. Refused input throws std::invalid_argument.
 */
#include "model.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>

namespace zarvo::fake {

namespace {

// The generator is shared by all callers and is not thread-safe by itself, hence the mutex of its
// own. The low four bits of each draw pick one digit.
std::string random_hex(std::size_t n) {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::lock_guard<std::mutex> lock(m);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += digits[rng() & 15];
  return s;
}

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// A missing key and an explicit null both give the fallback, while a present empty string is
// returned as it is. Any other type throws, so a number is not turned into text.
std::string text_field(const ojson& j, const char* key, const std::string& fallback = "") {
  if (!j.contains(key) || j[key].is_null()) return fallback;
  if (!j[key].is_string()) bad(std::string("\"") + key + "\" must be a string");
  return j[key].get<std::string>();
}

}  // namespace

// Makes a random (version 4) UUID: digit 12 is the version, and digit 16 is forced to 8, 9, a or b
// for the variant. A drawn '7' there has character code 55, 55 % 4 is 3, so it becomes 'b'.
std::string new_uuid() {
  std::string h = random_hex(32);
  h[12] = '4';
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Uses UTC whatever the local time zone is: 0 gives "1970-01-01T00:00:00Z".
std::string format_timestamp(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A slash inside a name would be split by path_parts, so such a folder could not be found again by
// its path. The parameter what only words the error message.
void check_name(const std::string& name, const char* what) {
  if (name.empty()) bad(std::string(what) + " name is empty");
  if (name.find('/') != std::string::npos || name == "." || name == ".." ||
      name.find('\0') != std::string::npos)
    bad(std::string(what) + " name \"" + name + "\" is not allowed");
}

// The bytes depend on name and size alone, so repeated calls within one run agree. The hash picks
// the first letter and each step moves on by 7 letters: from 'a' come 'h', 'o', 'v', 'c'. Every
// 64th byte is a newline. Do not store the result as an expected value, since std::hash may differ
// between library builds.
std::string generated_content(const std::string& name, std::size_t size) {
  std::string s;
  s.reserve(size);
  std::size_t h = std::hash<std::string>{}(name);
  for (std::size_t i = 0; i < size; ++i)
    s += (i % 64 == 63) ? '\n' : static_cast<char>('a' + (h + i * 7) % 26);
  return s;
}

std::string base64_decode(const std::string& text) {
  // Line breaks and blanks are dropped first, because the length check below counts base64
  // characters alone.
  std::string clean;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  if (clean.size() % 4 != 0) bad("\"base64\" is not valid base64");
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) bad("\"base64\" is not valid base64");
  // EVP_DecodeBlock counts padding as zero bytes, so these must be cut off. "TQ==" decodes to 3
  // bytes with 2 of padding, which leaves the single byte "M".
  std::size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') pad = (clean.size() > 1 && clean[clean.size() - 2] == '=') ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// ---------------------------------------------------------------------------------------------

const User* Model::user_by_key(const std::string& api_key) const {
  // An empty key matches nobody. A match is returned as a pointer into the model, not as a copy.
  if (api_key.empty()) return nullptr;
  for (auto& u : users)
    if (u.api_key == api_key) return &u;
  return nullptr;
}

const User* Model::user_by_uuid(const std::string& uuid) const {
  for (auto& u : users)
    if (u.uuid == uuid) return &u;
  return nullptr;
}

const User* Model::user_by_name(const std::string& username) const {
  for (auto& u : users)
    if (u.username == username) return &u;
  return nullptr;
}

const Project* Model::project(const std::string& uuid) const {
  for (auto& p : projects)
    if (p.uuid == uuid) return &p;
  return nullptr;
}

// An unknown project is visible to nobody, whereas a known one without members is open to every
// user. Members are compared by uuid, which is why seed turns user names into uuids.
bool Model::visible(const User& user, const std::string& project_uuid) const {
  const Project* p = project(project_uuid);
  if (!p) return false;
  return p->members.empty() ||
         std::find(p->members.begin(), p->members.end(), user.uuid) != p->members.end();
}

const Model::StoredFolder* Model::stored_folder(const std::string& uuid) const {
  auto it = folders.find(uuid);
  return it == folders.end() ? nullptr : &it->second;
}

// The root is the project's folder with an empty parent uuid; add_project makes one per project.
// An empty result means there is no such project, and folder_by_path and ensure_path use it as
// that test.
std::string Model::root_of(const std::string& project_uuid) const {
  for (auto& [id, f] : folders)
    if (f.project_uuid == project_uuid && f.parent_uuid.empty()) return id;
  return "";
}

// Climbs to the root, which adds nothing to the path: the root gives "", its child "/A", and a
// folder below that "/A/Trench". Callers that show a path turn "" into "/". An unknown uuid gives
// "" as well.
std::string Model::full_path(const std::string& folder_uuid) const {
  const StoredFolder* f = stored_folder(folder_uuid);
  if (!f || f->parent_uuid.empty()) return "";
  return full_path(f->parent_uuid) + "/" + f->name;
}

// The view's folder_path is that of the containing folder, not its own. The folder "/A/B" gets
// "/A" and depth 2, "/A" gets "/" and depth 1, and the root gets "/" and depth 0.
Folder Model::folder_view(const StoredFolder& f) const {
  Folder v;
  v.uuid = f.uuid;
  v.name = f.name;
  v.project_uuid = f.project_uuid;
  v.parent_uuid = f.parent_uuid;
  std::string parent_path = f.parent_uuid.empty() ? "" : full_path(f.parent_uuid);
  v.folder_path = parent_path.empty() ? "/" : parent_path;
  int depth = 0;
  for (const StoredFolder* p = &f; p && !p->parent_uuid.empty(); p = stored_folder(p->parent_uuid))
    ++depth;
  v.depth = depth;
  v.listed = f.listed;
  return v;
}

// Lists parents before their children and siblings in creation order. If the root holds A and B,
// and A holds C, the result is root, A, C, B.
std::vector<Folder> Model::tree(const std::string& project_uuid) const {
  std::map<std::string, std::vector<const StoredFolder*>> children;
  for (auto& [id, f] : folders)
    if (f.project_uuid == project_uuid) children[f.parent_uuid].push_back(&f);
  for (auto& [parent, list] : children)
    std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
  std::vector<Folder> out;
  std::vector<const StoredFolder*> stack;
  auto roots = children[""];
  // The stack gives back the last entry first, so siblings are pushed in reverse to come out
  // oldest first.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back(*it);
  while (!stack.empty()) {
    const StoredFolder* f = stack.back();
    stack.pop_back();
    out.push_back(folder_view(*f));
    auto& kids = children[f->uuid];
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// Sibling folders may share a name; the lowest seq, that is the oldest, wins, so the answer does
// not depend on the container's order. Returns "" when there is none.
std::string Model::find_child(const std::string& parent_uuid, const std::string& name) const {
  const StoredFolder* best = nullptr;
  for (auto& [id, f] : folders)
    if (f.parent_uuid == parent_uuid && f.name == name && (!best || f.seq < best->seq)) best = &f;
  return best ? best->uuid : "";
}

namespace {

// Runs of slashes and slashes at either end count for nothing: "/a//b/" gives "a" and "b". Both
// "/" and "" give no parts, which the path lookups read as the root.
std::vector<std::string> path_parts(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(pos, end - pos));
    pos = end;
  }
  return parts;
}

}  // namespace

// Returns the deepest existing folder along parts, and how many parts are matched counted from the
// start of the path. Each folder of the wanted name is tried, since following just the first could
// end too early. With two folders "A" of which the younger holds "B", the path A, B reaches 1
// through the older and 2 through the younger, so the younger's "B" is returned. If nothing
// matches, the result is start itself with from unchanged.
std::pair<std::string, std::size_t> Model::deepest(const std::string& start, const std::vector<std::string>& parts,
                                                   std::size_t from) const {
  std::pair<std::string, std::size_t> best{start, from};
  if (from >= parts.size()) return best;
  std::vector<const StoredFolder*> twins;
  for (auto& [id, f] : folders)
    if (f.parent_uuid == start && f.name == parts[from]) twins.push_back(&f);
  // Oldest first, so that with equal reach the older twin wins and ensure_path adds missing
  // folders below that one.
  std::sort(twins.begin(), twins.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
  for (const StoredFolder* t : twins) {
    auto reach = deepest(t->uuid, parts, from + 1);
    if (reach.second > best.second) best = reach;  // a tie keeps the earlier twin
    if (best.second == parts.size()) break;
  }
  return best;
}

std::string Model::folder_by_path(const std::string& project_uuid, const std::string& path) const {
  const std::string root = root_of(project_uuid);
  if (root.empty()) return "";
  const std::vector<std::string> parts = path_parts(path);
  auto [uuid, reached] = deepest(root, parts, 0);
  // A partial match counts as not found. For "/" zero of zero parts are matched, so the root is
  // returned.
  return reached == parts.size() ? uuid : "";
}

// Copies the document, bytes included, and fills in the folder path from the current tree, so
// renamed folders show at once.
Document Model::document_view(const StoredDocument& d) const {
  Document v = d.doc;
  std::string p = full_path(v.folder_uuid);
  v.folder_path = p.empty() ? "/" : p;
  return v;
}

// Builds the index on first use after it became invalid. Although const, it writes the cache, so
// readers need the lock as well. The index holds pointers into documents: a document must leave it
// before it is erased, or a dangling pointer stays behind.
const std::unordered_map<std::string, std::vector<const Model::StoredDocument*>>& Model::documents_by_folder() const {
  if (!by_folder_.valid) {
    by_folder_.clear();
    for (auto& [id, d] : documents) by_folder_.map[d.doc.folder_uuid].push_back(&d);
    by_folder_.valid = true;
  }
  return by_folder_.map;
}

// Finds the entry by the document's current folder_uuid, so call it before that field changes and
// before the document is erased. With an invalid index there is nothing to do, because the next
// rebuild reads documents afresh.
void Model::unindex(const StoredDocument* d) {
  if (!by_folder_.valid) return;
  auto it = by_folder_.map.find(d->doc.folder_uuid);
  if (it == by_folder_.map.end()) return;
  auto& v = it->second;
  v.erase(std::remove(v.begin(), v.end(), d), v.end());
}

// Returns pointers into the model, usable while those documents exist. With listed_only, documents
// still waiting for their upload are left out.
std::vector<const Model::StoredDocument*> Model::folder_entries(const std::string& folder_uuid,
                                                                bool listed_only) const {
  const auto& index = documents_by_folder();
  std::vector<const StoredDocument*> list;
  if (auto it = index.find(folder_uuid); it != index.end())
    for (const StoredDocument* d : it->second)
      if (!listed_only || d->doc.state != "PENDING_UPLOAD") list.push_back(d);
  // The order within the index is not reliable: replace_same_name gives a document a new seq
  // without moving its entry, and a rebuild follows the order of documents.
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
  return list;
}

std::vector<Document> Model::folder_documents(const std::string& folder_uuid,
                                              bool listed_only) const {
  std::vector<Document> out;
  for (auto* d : folder_entries(folder_uuid, listed_only)) out.push_back(document_view(*d));
  return out;
}

// ---------------------------------------------------------------------------------------------

std::string Model::add_user(User u) {
  // Every check comes before the push_back, so a refused user leaves the list unchanged. A missing
  // uuid or key is generated here.
  if (u.username.empty()) bad("a user needs a \"username\"");
  if (user_by_name(u.username)) bad("user \"" + u.username + "\" exists already");
  if (u.uuid.empty()) u.uuid = new_uuid();
  if (user_by_uuid(u.uuid)) bad("user uuid \"" + u.uuid + "\" exists already");
  if (u.api_key.empty()) u.api_key = random_hex(40);
  if (!u.extra.is_object()) bad("\"extra\" of a user must be an object");
  users.push_back(u);
  return u.uuid;
}

// Returns the uuid of the new root folder, not that of the project.
std::string Model::add_project(Project p) {
  if (p.name.empty()) bad("a project needs a \"name\"");
  if (p.uuid.empty()) p.uuid = new_uuid();
  if (project(p.uuid)) bad("project uuid \"" + p.uuid + "\" exists already");
  // Default ids count up from the number of projects already there: the first gets 1000, the
  // second 1001.
  if (p.id.is_null()) p.id = static_cast<int>(1000 + projects.size());
  projects.push_back(p);
  // The empty parent uuid is what marks this as the root; its name does not appear in any path.
  // Folders and documents draw their seq from the same counter.
  StoredFolder root{new_uuid(), "root", p.uuid, "", next_seq_++};
  folders[root.uuid] = root;
  return root.uuid;
}

// Accepts a name that already exists in the parent, so twins can be made. Callers that want unique
// names must look first, as ensure_path does through deepest. The new folder takes over its
// parent's project.
std::string Model::add_folder(const std::string& parent_uuid, const std::string& name,
                              std::string uuid) {
  const StoredFolder* parent = stored_folder(parent_uuid);
  if (!parent) bad("no folder \"" + parent_uuid + "\"");
  check_name(name, "folder");
  if (uuid.empty()) uuid = new_uuid();
  if (folders.count(uuid)) bad("folder uuid \"" + uuid + "\" exists already");
  StoredFolder f{uuid, name, parent->project_uuid, parent_uuid, next_seq_++};
  folders[uuid] = f;
  return uuid;
}

std::string Model::ensure_path(const std::string& project_uuid, const std::string& path) {
  const std::string root = root_of(project_uuid);
  if (root.empty()) bad("no project \"" + project_uuid + "\"");
  const std::vector<std::string> parts = path_parts(path);
  // Creation starts where the existing path ends. With "/A" present, "/A/B/C" reaches 1, so "B"
  // and "C" are added; a complete path adds nothing.
  auto [cur, reached] = deepest(root, parts, 0);
  for (std::size_t i = reached; i < parts.size(); ++i) cur = add_folder(cur, parts[i]);
  return cur;
}

void Model::rename_folder(const std::string& uuid, const std::string& name) {
  auto it = folders.find(uuid);
  if (it == folders.end()) bad("no folder \"" + uuid + "\"");
  if (it->second.parent_uuid.empty()) bad("the root folder cannot be renamed");
  check_name(name, "folder");
  // Nothing below needs an update, since full_path reads names when a path is asked for.
  it->second.name = name;
}

void Model::delete_folder(const std::string& uuid) {
  auto it = folders.find(uuid);
  if (it == folders.end()) bad("no folder \"" + uuid + "\"");
  if (it->second.parent_uuid.empty()) bad("the root folder cannot be deleted");
  // The list grows while it is walked: each folder adds its direct children, which are then
  // visited in turn until the whole subtree is in it. Walking by index keeps this valid when
  // push_back reallocates.
  std::vector<std::string> doomed{uuid};
  for (std::size_t i = 0; i < doomed.size(); ++i)
    for (auto& [id, f] : folders)
      if (f.parent_uuid == doomed[i]) doomed.push_back(id);
  for (auto& id : doomed) {
    for (auto d = documents.begin(); d != documents.end();)
      d = d->second.doc.folder_uuid == id ? documents.erase(d) : std::next(d);
    folders.erase(id);
  }
  // The loop above erased documents without calling unindex, so an index built earlier would still
  // point to them.
  documents_changed();
}

// The caller supplies the timestamp; it is not filled in here. Documents of the same name in the
// folder are left alone, as replacing them is the work of replace_same_name.
std::string Model::add_document(Document d) {
  if (!stored_folder(d.folder_uuid)) bad("no folder \"" + d.folder_uuid + "\"");
  check_name(d.name, "document");
  if (d.uuid.empty()) d.uuid = new_uuid();
  if (documents.count(d.uuid)) bad("document uuid \"" + d.uuid + "\" exists already");
  StoredDocument s;
  s.doc = std::move(d);
  s.seq = next_seq_++;
  std::string id = s.doc.uuid;
  // The index needs the address of the element inside documents, not of the local. If it is
  // invalid, nothing is added, because the next rebuild picks the document up.
  const StoredDocument* added = &(documents[id] = std::move(s));
  if (by_folder_.valid) by_folder_.map[added->doc.folder_uuid].push_back(added);
  return id;
}

// Gives write access to the stored document. Code that changes folder_uuid through it must also
// bring the folder index up to date.
Model::StoredDocument& Model::stored_document(const std::string& uuid) {
  auto it = documents.find(uuid);
  if (it == documents.end()) bad("no document \"" + uuid + "\"");
  return it->second;
}

void Model::delete_document(const std::string& uuid) {
  auto it = documents.find(uuid);
  if (it == documents.end()) bad("no document \"" + uuid + "\"");
  // Must come before the erase, because it reads the document's folder and compares its address.
  unindex(&it->second);
  documents.erase(it);
}

// Leaves fresh as the one document of its name in the folder, apart from those still waiting for
// their upload. Expects fresh to be stored already: the last line looks it up by uuid and would
// otherwise create an empty entry.
void Model::replace_same_name(const StoredDocument& fresh) {
  // The uuids are copied out first, because delete_document changes the very list being walked and
  // destroys the documents.
  std::vector<std::string> older;
  if (auto in_folder = documents_by_folder().find(fresh.doc.folder_uuid); in_folder != by_folder_.map.end())
    for (const StoredDocument* s : in_folder->second) {
      const Document& d = s->doc;
      if (d.uuid != fresh.doc.uuid && d.name == fresh.doc.name && d.state != "PENDING_UPLOAD") older.push_back(d.uuid);
    }
  for (const auto& uuid : older) delete_document(uuid);
  // A new seq moves the document to the end of the folder's listing, as if it had just been added.
  documents[fresh.doc.uuid].seq = next_seq_++;
}

std::string Model::add_equipment(const std::string& project_uuid, ojson record) {
  if (!project(project_uuid)) bad("no project \"" + project_uuid + "\"");
  if (!record.is_object()) bad("an equipment record must be an object");
  if (!record.contains("uuid")) {
    // The JSON type keeps insertion order, so the record is rebuilt to put the generated "uuid"
    // first instead of last.
    ojson r;
    r["uuid"] = new_uuid();
    for (auto& [k, v] : record.items()) r[k] = v;
    record = r;
  } else if (!record["uuid"].is_string()) {
    bad("equipment \"uuid\" must be a string");
  }
  equipment.push_back({project_uuid, record});
  return record["uuid"].get<std::string>();
}

// ---------------------------------------------------------------------------------------------

void Model::seed(const ojson& seed, std::int64_t now) {
  // Entries are added as they are read, so a throw leaves the earlier ones in this object. A
  // caller that needs all or nothing has to work on a copy.
  if (!seed.is_object()) bad("the seed must be a JSON object");
  for (auto& [key, value] : seed.items())
    if (key != "users" && key != "projects") bad("unknown seed member \"" + key + "\"");

  for (auto& u : seed.value("users", ojson::array())) {
    if (!u.is_object()) bad("every user must be an object");
    User user;
    user.uuid = text_field(u, "uuid");
    user.username = text_field(u, "username");
    user.password = text_field(u, "password");
    user.api_key = text_field(u, "apiKey");
    if (u.contains("extra")) user.extra = u["extra"];
    add_user(user);
  }

  for (auto& p : seed.value("projects", ojson::array())) {
    if (!p.is_object()) bad("every project must be an object");
    Project project;
    project.uuid = text_field(p, "uuid");
    project.name = text_field(p, "name");
    if (p.contains("id")) project.id = p["id"];
    for (auto& m : p.value("members", ojson::array())) {
      if (!m.is_string()) bad("\"members\" must list user uuids or user names");
      std::string member = m.get<std::string>();
      // A member may be given by name or uuid, and a matching name is tried first. Whatever
      // results must be a known user.
      if (const User* u = user_by_name(member)) member = u->uuid;
      if (!user_by_uuid(member)) bad("project \"" + project.name + "\": no user \"" + member + "\"");
      project.members.push_back(member);
    }
    add_project(project);
    const std::string where = "project \"" + project.name + "\": ";
    // add_project works on its own copy, so a uuid generated there is missing from the local
    // project and is read back from the stored one.
    const std::string pid = projects.back().uuid;

    for (auto& f : p.value("folders", ojson::array())) {
      // Errors are caught for each entry and thrown again with the project's name in front, so the
      // message shows where the seed is wrong.
      try {
        if (f.is_string()) {
          // A plain path that exists already is accepted without change, unlike the object form,
          // which refuses it unless "twin" is true.
          ensure_path(pid, f.get<std::string>());
        } else if (f.is_object()) {
          for (auto& [key, value] : f.items())
            if (key != "path" && key != "uuid" && key != "twin" && key != "in" && key != "listed")
              bad("unknown folder member \"" + key + "\"");
          std::string path = text_field(f, "path");
          std::string uuid = text_field(f, "uuid");
          const ojson listed = f.value("listed", ojson::object());
          if (!listed.is_object()) bad("\"listed\" of a folder must be an object");
          if (f.contains("twin") && !f["twin"].is_boolean()) bad("\"twin\" of a folder must be true or false");
          // "/" with "listed" alone: the root folder's record.
          if (path == "/" && !f.contains("in")) {
            if (!uuid.empty() || f.contains("twin")) bad("the root folder takes \"listed\" alone");
            folders[root_of(pid)].listed = listed;
            continue;
          }
          // Splits off the last part: "/A/B" gives the parent "/A" and the name "B", and a bare
          // "B" lands directly below the starting folder. A trailing slash leaves an empty name,
          // which check_name refuses.
          std::size_t cut = path.find_last_of('/');
          std::string parent_path = cut == std::string::npos ? "" : path.substr(0, cut);
          std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
          std::string parent;
          if (f.contains("in")) {
            // Below a seeded folder (a twin, say) instead of the root.
            const std::string in = text_field(f, "in");
            const StoredFolder* base = stored_folder(in);
            if (!base || base->project_uuid != pid) bad("no folder \"" + in + "\" in this project");
            parent = in;
            for (const auto& part : path_parts(parent_path)) {
              // Takes the oldest folder of each name and creates what is missing. Unlike deepest,
              // it does not go back to try a twin.
              std::string next = find_child(parent, part);
              parent = next.empty() ? add_folder(parent, part) : next;
            }
          } else {
            parent = ensure_path(pid, parent_path);
          }
          // "twin": a second folder of that name beside the first, as a service may hold.
          if (!f.value("twin", false) && !find_child(parent, name).empty())
            bad("folder \"" + path + "\" exists already");
          const std::string made = add_folder(parent, name, uuid);
          folders[made].listed = listed;
        } else {
          bad("every folder must be a path or an object with \"path\"");
        }
      } catch (const std::invalid_argument& e) {
        bad(where + e.what());
      }
    }

    for (auto& d : p.value("documents", ojson::array())) {
      try {
        if (!d.is_object()) bad("every document must be an object");
        Document doc;
        doc.uuid = text_field(d, "uuid");
        doc.name = text_field(d, "name");
        if (d.contains("folderUuid")) {
          // A seeded folder by its uuid (one of two twins, say) instead of a path.
          doc.folder_uuid = text_field(d, "folderUuid");
          const StoredFolder* f = stored_folder(doc.folder_uuid);
          if (!f || f->project_uuid != pid) bad("no folder \"" + doc.folder_uuid + "\" in this project");
        } else {
          // Without "folderPath" the document goes into the root; missing folders of a given path
          // are created.
          doc.folder_uuid = ensure_path(pid, text_field(d, "folderPath", "/"));
        }
        doc.timestamp = text_field(d, "timestamp", format_timestamp(now));
        doc.state = text_field(d, "state", "AVAILABLE");
        doc.description = text_field(d, "description");
        std::string creator = text_field(d, "creator");
        // A creator that is no known user name is kept as written, without the check that members
        // get. With none given, the first user stands in, if there is one.
        if (const User* u = user_by_name(creator)) creator = u->uuid;
        if (creator.empty() && !users.empty()) creator = users.front().uuid;
        doc.creator_uuid = creator;
        // The first of "content", "base64" and "size" that is present decides the bytes. With none
        // of them the document is empty.
        if (d.contains("content")) {
          doc.bytes = text_field(d, "content");
        } else if (d.contains("base64")) {
          doc.bytes = base64_decode(text_field(d, "base64"));
        } else if (d.contains("size")) {
          // Parsed JSON holds a whole number without a sign as unsigned, so 12 passes while -1 and
          // 12.0 are refused.
          if (!d["size"].is_number_unsigned()) bad("\"size\" must be a whole number >= 0");
          doc.bytes = generated_content(doc.name, d["size"].get<std::size_t>());
        }
        add_document(doc);
      } catch (const std::invalid_argument& e) {
        bad(where + e.what());
      }
    }

    for (auto& e : p.value("equipment", ojson::array())) {
      try {
        add_equipment(pid, e);
      } catch (const std::invalid_argument& ex) {
        bad(where + ex.what());
      }
    }
  }
}

// Leaves out passwords, extra user fields and document bytes, of which just the size is shown.
// Folders appear as record() makes them, without the seeded "listed" changes.
ojson Model::to_json() const {
  ojson out;
  out["users"] = ojson::array();
  for (auto& u : users) {
    ojson j;
    j["uuid"] = u.uuid;
    j["username"] = u.username;
    j["apiKey"] = u.api_key;
    out["users"].push_back(j);
  }
  out["projects"] = ojson::array();
  for (auto& p : projects) {
    ojson j;
    j["id"] = p.id;
    j["uuid"] = p.uuid;
    j["name"] = p.name;
    j["members"] = p.members;
    j["folders"] = ojson::array();
    for (auto& f : tree(p.uuid)) j["folders"].push_back(f.record());
    j["documents"] = ojson::array();
    for (auto& f : tree(p.uuid))
      for (auto& d : folder_documents(f.uuid, false)) {
        // Documents of every state are included, and record() does not carry the state, so it is
        // added here.
        ojson r = d.record();
        r["state"] = d.state;
        j["documents"].push_back(r);
      }
    j["equipment"] = ojson::array();
    for (auto& e : equipment)
      if (e.project_uuid == p.uuid) j["equipment"].push_back(e.record);
    out["projects"].push_back(j);
  }
  out["logpoints"] = ojson::array();
  for (auto& l : logpoints) {
    ojson j = ojson::object();
    // A field name sent twice ends up with its last value here, while Logpoint::field returns the
    // first.
    for (auto& [k, v] : l.fields) j[k] = v;
    out["logpoints"].push_back(j);
  }
  out["positions"] = ojson::array();
  for (auto& p : positions)
    out["positions"].push_back(
        {{"equipmentUuid", p.equipment_uuid}, {"northing", p.northing}, {"easting", p.easting}});
  return out;
}

// ---------------------------------------------------------------------------------------------

ojson Folder::record() const {
  ojson r;
  r["uuid"] = uuid;
  r["name"] = name;
  r["folderPath"] = folder_path;
  r["depth"] = depth;
  // The root's missing parent is sent as JSON null, not as an empty string.
  r["parentFolderUuid"] = parent_uuid.empty() ? ojson(nullptr) : ojson(parent_uuid);
  r["projectUuid"] = project_uuid;
  return r;
}

ojson Folder::listed_record() const {
  ojson r = record();
  // A replaced key keeps its place in the record, and a key the record lacks is appended at the
  // end.
  for (auto& [key, value] : listed.items()) r[key] = value;
  return r;
}

namespace {

// Takes the path as a parameter so that Model::document_record can pass a freshly derived one
// without first copying the document and its bytes.
ojson record_of(const Document& d, const std::string& folder_path) {
  ojson r;
  r["uuid"] = d.uuid;
  r["name"] = d.name;
  r["folderPath"] = folder_path;
  r["folderUuid"] = d.folder_uuid;
  r["filesize"] = d.bytes.size();
  r["timestamp"] = d.timestamp;
  r["creatorUuid"] = d.creator_uuid;
  return r;
}

}  // namespace

ojson Document::record() const { return record_of(*this, folder_path); }

ojson Model::document_record(const StoredDocument& d) const {
  std::string p = full_path(d.doc.folder_uuid);
  return record_of(d.doc, p.empty() ? "/" : p);
}

// Names must match exactly, including case. An absent field and an empty one both give "".
std::string Logpoint::field(const std::string& name) const {
  for (auto& [k, v] : fields)
    if (k == name) return v;
  return "";
}

}  // namespace zarvo::fake
