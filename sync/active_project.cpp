#include "sync/active_project.h"

#include <charconv>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>

#include <pugixml.hpp>

#include "fielddata/add_equipment.h"
#include "platform/fs.h"
#include "platform/long_fs.h"
#include "platform/text.h"
#include "sync/pilot_data.h"
#include "sync/scan.h"
#include "log/logger.h"

namespace zarvo {

// Expects the declaration at byte 0; leading blanks or a byte-order mark give an empty result. The
// name is returned in the letter case of the file.
std::string declared_xml_encoding(std::string_view bytes) {
  if (!bytes.starts_with("<?xml")) return {};
  const std::size_t end = bytes.find("?>");
  if (end == std::string_view::npos) return {};
  std::string_view decl = bytes.substr(0, end);
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  // Skips the 8 characters of "encoding"; blanks are allowed on both sides of the equals sign, as
  // in encoding = 'x'.
  at += 8;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (at < decl.size() && blank(decl[at])) ++at;
  if (at >= decl.size() || decl[at] != '=') return {};
  ++at;
  while (at < decl.size() && blank(decl[at])) ++at;
  if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return {};
  // The opening quote is remembered because the value must end with the same character, either
  // double or single.
  const char quote = decl[at++];
  const std::size_t close = decl.find(quote, at);
  if (close == std::string_view::npos) return {};
  return std::string(decl.substr(at, close - at));
}

namespace {

namespace fs = std::filesystem;

// The text of an XML file in UTF-8, decoded by its declaration. Nothing when the parser's
// own detection decides: a byte-order mark, no declared encoding, UTF-8 or UTF-16 declared
// (pugixml reads those itself), or a name the converter does not know.
std::optional<std::string> xml_as_utf8(const std::string& bytes, const fs::path& path) {
  const std::string_view b = bytes;
  // These bytes are left as they are, since the mark tells pugixml the encoding whatever the
  // declaration says.
  if (b.starts_with("\xEF\xBB\xBF") || b.starts_with("\xFF\xFE") || b.starts_with("\xFE\xFF")) return std::nullopt;
  const std::string encoding = declared_xml_encoding(b);
  // The lower-case copy serves the comparisons only; the converter gets the name as declared.
  std::string lower;
  for (char c : encoding) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "utf-8" || lower == "utf8" || lower.starts_with("utf-16")) return std::nullopt;

  try {
    return charset_to_utf8(bytes, encoding);
  } catch (const std::exception&) {
    // A failed conversion stops the read, so wrongly decoded names never reach the project lookup.
    // The caller gets the same exception type as for malformed XML.
    throw MachineFileError(path.string() + ": cannot be decoded as " + encoding);
  }
}

// A parsed file of the machine-control software.
class MachineFile {
 public:
  // Reads the whole file in binary, so that the declared encoding is applied to unchanged bytes.
  // After construction the object holds a parsed document; otherwise the constructor has thrown.
  explicit MachineFile(const fs::path& path) : path_(path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A file that cannot be opened has its fail bit set without end-of-file and is reported here.
    if (!in && !in.eof()) throw MachineFileError(path.string() + ": cannot be read");
    const std::string raw = bytes.str();
    const std::optional<std::string> text = xml_as_utf8(raw, path);
    // Whitespace-only text is kept: "ActualEntity" compares its text exactly, and a "Name"
    // of blanks is a name, not a missing text.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
    // Converted text must be forced to UTF-8: its declaration still names the old encoding, and
    // automatic detection could decode ISO-8859-1 a second time. load_buffer copies the data, so
    // both strings may go when the constructor ends.
    auto r = text ? doc_.load_buffer(text->data(), text->size(), options, pugi::encoding_utf8)
                  : doc_.load_buffer(raw.data(), raw.size(), options, pugi::encoding_auto);
    if (!r) {
      throw MachineFileError(path.string() + ": " + r.description() + " at offset " + std::to_string(r.offset));
    }
    // A handle into doc_, valid only as long as this object lives.
    root_ = doc_.document_element();
  }

  // The text of <parent><child>text</child></parent> below the root element. `last` picks
  // the last occurrence across all parents of that name, otherwise the first. Nothing when
  // no such element exists; a text of nullopt inside when the element has no text.
  struct Found {
    // Owns a copy of the text, so a result outlives the MachineFile it came from; callers here
    // rely on that when they query a temporary.
    std::optional<std::string> text;
  };
  // A later element replaces an earlier one even when it is empty: the names "A" and then an empty
  // Name give a Found without text. A later parent without the child changes nothing, so "A" would
  // stay.
  std::optional<Found> child_text(const char* parent, const char* child, bool last = true) const {
    std::optional<Found> found;
    for (pugi::xml_node p = root_.child(parent); p; p = p.next_sibling(parent)) {
      for (pugi::xml_node c = p.child(child); c; c = c.next_sibling(child)) {
        found = Found{text_of(c)};
        if (!last) return found;
      }
    }
    return found;
  }

  // The text of the root element's child `name` itself.
  std::optional<Found> own_text(const char* name, bool last = true) const {
    std::optional<Found> found;
    for (pugi::xml_node n = root_.child(name); n; n = n.next_sibling(name)) {
      found = Found{text_of(n)};
      if (!last) return found;
    }
    return found;
  }

  const fs::path& path() const { return path_; }

 private:
  // The element's text: the character data between its start tag and its first child
  // element; none when it is empty.
  static std::optional<std::string> text_of(pugi::xml_node n) {
    // Text and CDATA pieces are joined until the first child element: Nord<![CDATA[ 2]]> gives
    // "Nord 2", while Nord<b/>Ost gives "Nord".
    std::string text;
    bool any = false;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) break;
      text += c.value();
      any = true;
    }
    if (!any || text.empty()) return std::nullopt;
    return text;
  }

  fs::path path_;
  pugi::xml_document doc_;
  pugi::xml_node root_;
};

// A whole number of exactly the given digits, all ASCII.
bool read_number(std::string_view text, std::size_t& pos, std::size_t min_digits, std::size_t max_digits, int& out) {
  // Takes at most max_digits and leaves the rest for the next check: "123" with a maximum of 2
  // reads 12 and stops before the 3. On failure pos may have moved, so the caller must give up.
  // With at most four digits the conversion cannot overflow an int.
  std::size_t start = pos;
  while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos - start < min_digits) return false;
  std::from_chars(text.data() + start, text.data() + pos, out);
  return true;
}

// Moves pos only when the character matches.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// "%Y-%m-%dT%H:%M" with optional seconds; the whole text, blanks aside, must match. Month, day,
// hour, minute and second take one or two digits, the year four. A "." after the seconds
// starts the fraction: it and everything behind it are cut. Otherwise a zone may follow ("Z",
// "+01:00", "-0530"): it is read and ignored, the time stays the wall-clock reading written.
std::optional<SiteTime> read_created(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  std::size_t pos = 0;
  int y, mo, d, h, mi, s = 0;
  if (!read_number(text, pos, 4, 4, y) || !expect(text, pos, '-') || !read_number(text, pos, 1, 2, mo) ||
      !expect(text, pos, '-') || !read_number(text, pos, 1, 2, d) || !expect(text, pos, 'T') ||
      !read_number(text, pos, 1, 2, h) || !expect(text, pos, ':') || !read_number(text, pos, 1, 2, mi)) {
    return std::nullopt;
  }
  if (expect(text, pos, ':')) {
    if (!read_number(text, pos, 1, 2, s)) return std::nullopt;
    if (expect(text, pos, '.')) pos = text.size();
  }
  if (!expect(text, pos, 'Z') && (expect(text, pos, '+') || expect(text, pos, '-'))) {
    int oh, om;
    if (!read_number(text, pos, 2, 2, oh)) return std::nullopt;
    expect(text, pos, ':');
    if (!read_number(text, pos, 2, 2, om) || oh > 23 || om > 59) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return local_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

namespace {

// Stands in for the date of a missing file, so that a file with any later date wins the comparison
// against it.
SiteTime no_site_time() {
  using namespace std::chrono;
  return local_days{year{1975} / January / 1};
}

void require_file(const fs::path& path) {
  std::error_code ec;
  if (!lfs::is_regular_file(path, ec)) throw MachineFileError(path.string() + ": no such file");
}

// Treats a missing element and an element without text alike, for callers that only need a name to
// show.
std::string text_or_empty(const std::optional<MachineFile::Found>& f) {
  return f && f->text ? *f->text : std::string();
}

}  // namespace

ConstructionSite getActiveConstructionSite(const fs::path& path) {
  require_file(path);
  MachineFile file(path);
  ConstructionSite site;
  auto name = file.child_text("Baustelle", "Name");
  site.name = name ? name->text : std::optional<std::string>(std::string());

  auto created = file.child_text("Baustelle", "Created");
  if (!created) throw MachineFileError(path.string() + ": no Baustelle/Created element");
  const std::string text = created->text.value_or("");
  auto t = read_created(text);
  if (!t)
    throw MachineFileError(path.string() + ": Baustelle/Created \"" + printable(text) + "\" is not a date and time");
  site.created = *t;
  return site;
}

std::string getActiveBaggerName(const fs::path& path) {
  require_file(path);
  return text_or_empty(MachineFile(path).child_text("Machine", "Name"));
}

namespace {

std::string getLastMachineGEO(const fs::path& geo) {
  require_file(geo);
  return text_or_empty(MachineFile(geo).child_text("Rover", "Name"));
}

std::string getLastMachineNAVI(const fs::path& machine, const fs::path& navi) {
  require_file(machine);
  MachineFile file(machine);
  // The first occurrence is asked for explicitly, because the default of own_text is the last.
  auto entity = file.own_text("ActualEntity", /*last=*/false);
  if (!entity) throw MachineFileError(machine.string() + ": no ActualEntity element");
  // Comparing optionals lets an ActualEntity without text count as "not Rover". Blanks around the
  // word also make it differ, as whitespace is kept.
  if (entity->text == std::optional<std::string>("Rover")) {
    // The NAVI file is needed only in this branch; otherwise its absence does no harm.
    require_file(navi);
    return text_or_empty(MachineFile(navi).child_text("Rover", "Name"));
  }
  return text_or_empty(file.child_text("Machine", "Name"));
}

}  // namespace

std::string getLastMachine(const std::string& software, const fs::path& geo, const fs::path& navi,
                           const fs::path& machine) {
  // Each branch requires only its own files, and another software name returns empty without
  // touching the disk.
  if (software == "GEO") return getLastMachineGEO(geo);
  if (software == "NAVI") return getLastMachineNAVI(machine, navi);
  return std::string();
}

namespace functions {

ActiveChoice getActiveProject(const fs::path& pathActiveProjectGeo, const fs::path& pathActiveProjectNavi) {
  struct Side {
    const char* software = "";
    bool present = false;
    std::optional<std::string> name;
    SiteTime created = no_site_time();
    std::optional<std::string> unreadable;  // why an existing file cannot be used
  };
  auto read_side = [](const char* software, const fs::path& path) {
    Side side;
    side.software = software;
    std::error_code ec;
    if (lfs::exists(path, ec)) {
      side.present = true;
      try {
        ConstructionSite site = getActiveConstructionSite(path);
        side.name = site.name;
        side.created = site.created;
      } catch (const MachineFileError& e) {
        side.unreadable = e.what();
      }
    }
    return side;
  };
  Side geo = read_side("GEO", pathActiveProjectGeo);
  Side navi = read_side("NAVI", pathActiveProjectNavi);

  // A file that cannot be used counts as the older one when the other program's file can:
  // the software not in use may leave an odd file behind. Without a usable file on either
  // side there is nothing to choose from.
  if (geo.unreadable || navi.unreadable) {
    Side& bad = geo.unreadable ? geo : navi;
    Side& other = geo.unreadable ? navi : geo;
    if (!other.present || other.unreadable) {
      std::string why = *bad.unreadable;
      if (other.unreadable) why += "; " + *other.unreadable;
      throw MachineFileError(why);
    }
    log_window(Level::Warning, *bad.unreadable + " - taken as the older site, the ZARVO-" + other.software +
                                   " UserConfig.xml decides");
    return ActiveChoice{other.name, other.software};
  }

  // A file that is there beats a missing one, whatever its time (a PC whose clock was reset
  // writes 1970); otherwise the later "Created" wins, GEO on a tie.
  const bool navi_wins = navi.present != geo.present ? navi.present : navi.created > geo.created;
  const Side& chosen = navi_wins ? navi : geo;
  ActiveChoice choice{chosen.name, navi_wins ? "NAVI" : "GEO"};
  if (!chosen.present) {
    log_window(Level::Error,
               "UserConfig.xml ZARVO NAVI or GEO couldn't be found! Please, check the folder zarvo-pilot-data.");
    choice.project.reset();
    choice.software = "0";
  }
  return choice;
}

}  // namespace functions

std::string local_project_name(const std::vector<std::string>& site_folders, const std::string& configured,
                               const std::string& cloud) {
  for (const std::string* wanted : {&configured, &cloud})
    for (const auto& f : site_folders)
      if (f == *wanted) return f;
  const std::string a = project_name_key(configured), b = project_name_key(cloud);
  const std::string* best = nullptr;
  for (const auto& f : site_folders) {
    const std::string k = project_name_key(f);
    if ((k == a || k == b) && (!best || f < *best)) best = &f;
  }
  return best ? *best : trim_white_space(configured);
}

namespace {

// The names of the folders in the site root (files are left out); none when it cannot be
// listed (the steps that work in the project folder report that).
std::vector<std::string> site_folder_names(const fs::path& data_root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : list_folder(site_root(data_root), ec)) {
    std::error_code dec;
    if (entry.kind == FolderEntry::Kind::folder ||
        (entry.kind == FolderEntry::Kind::link && lfs::is_directory(entry.path, dec)))
      names.push_back(entry.path.filename().string());
  }
  return names;
}

}  // namespace

namespace synch {

ActiveProject::ActiveProject(Kind kind, std::optional<Project> project, std::string software)
    : kind_(kind), project_(std::move(project)), software_(std::move(software)) {}

// The only factory that stores a project, a software name and folders, which is what the checks in
// project() and software() rest on.
ActiveProject ActiveProject::found(Project project, std::string software, Folders folders) {
  ActiveProject out(Kind::Found, std::move(project), std::move(software));
  out.folders_ = std::move(folders);
  return out;
}
ActiveProject ActiveProject::no_access() { return ActiveProject(Kind::NoAccess, std::nullopt, ""); }
ActiveProject ActiveProject::failure() { return ActiveProject(Kind::Failure, std::nullopt, ""); }

const Project& ActiveProject::project() const {
  if (!project_) throw std::logic_error("active project lookup: no project in a non-found result");
  return *project_;
}

const std::string& ActiveProject::software() const {
  if (kind_ != Kind::Found) throw std::logic_error("active project lookup: no software in a non-found result");
  return software_;
}

std::string ActiveProject::shown_project_uuid() const {
  switch (kind_) {
    case Kind::Found: return project_->uuid;
    case Kind::NoAccess: return "None";
    case Kind::Failure: break;
  }
  // Reached for Failure, whose case leaves the switch by break.
  return "0";
}

std::string ActiveProject::shown_software() const {
  switch (kind_) {
    case Kind::Found: return software_;
    case Kind::NoAccess: return "None";
    case Kind::Failure: break;
  }
  return "0";
}

void addEquipment(Pass& pass, const Project& project) {
  // An absent session key is passed on as an empty string.
  add_equipment::addEquipment(pass.settings, pass.net, project, pass.session.apiKey.value_or(""), pass.baseUrl(),
                              pass.hed());
}

namespace {

// The folder record's text field, or a clear failure when the listing is not made of
// folder records.
std::string folder_text(const Record& folder, const char* name) { return text_field(folder, name); }

}  // namespace

ActiveProject getActiveProject(Pass& pass) {
  const Settings& settings = pass.settings;
  const std::string& sn = pass.session.sn;
  try {
    functions::ActiveChoice choice =
        functions::getActiveProject(settings.pathActiveProjectGeo, settings.pathActiveProjectNavi);
    pass.project = choice.project.value_or("");
    if (!choice.project) {
      throw std::runtime_error(choice.software == "0" ? "no UserConfig.xml names a construction site"
                                                      : "the Baustelle/Name element of the ZARVO-" + choice.software +
                                                            " UserConfig.xml has no text");
    }
    const std::string name = *choice.project;
    log_window(Level::Info, "active project: " + printable(name));
    log_window(Level::Info, "last used SW: ZARVO-" + choice.software);

    std::string machine =
        getLastMachine(choice.software, settings.pathActiveProjectGeo, settings.pathActiveProjectNavi,
                       settings.pathActiveMaschine);
    log_window(Level::Info, "active Machine: " + machine);

    std::optional<Project> project = getProjectUUID(pass.net, settings.baseUrl, pass.session.apiKey.value_or(""), name);
    if (!project) {
      log_window(Level::Warning, "The user doesn't have access to the project: " + printable(name) +
                                     ". Please, check the user rights on the Infrakit Admin website.");
      return ActiveProject::no_access();
    }
    // The name is the project folder's name below the site root from here on (white space
    // at its ends is no part of a folder name).
    if (!is_safe_local_name(trim_white_space(name))) {
      pass.project.clear();
      throw std::runtime_error("the project name \"" + printable(name) + "\" is not a valid folder name");
    }
    // The machine software may spell the site in other letter case than the service; the
    // folder already on the PC is the project folder, whatever its case.
    const std::string local = local_project_name(site_folder_names(settings.data_root), name, project->name);
    if (!is_safe_local_name(local))
      throw std::runtime_error("the project name \"" + local + "\" is not a valid folder name");
    if (local != name) log_window(Level::Debug, "project folder of " + printable(name) + ": " + printable(local));
    pass.project = local;

    addEquipment(pass, *project);

    std::optional<Folders> listing =
        getFolders(pass.net, project->uuid, settings.baseUrl, pass.hed(), "project", sn, false, &pass.warnings);
    if (!listing) throw std::runtime_error("folder listing of project " + project->uuid + ": " + kEmptyListing);

    for (const Record& f : *listing) folder_text(f, "name");  // a listing of folder records, or a clear failure
    // The pilot-data folder by the rule every step follows; the pass works in its tree alone.
    const PilotData pilot = choose_pilot_data(pass, *listing, project->uuid, project->name);
    if (pilot.folder) pass.uuidZARVOPilotDataOrdner = folder_text(*pilot.folder, "uuid");
    std::optional<Folders> folders = in_pilot_data_tree(std::move(*listing), pilot, settings.nameOrdnerZARVOPilotData);
    // The device folder must be found in this listing: a UUID kept from an earlier lookup
    // may belong to another project.
    bool device_found = false;
    const std::string serial_tag = "_" + sn;
    for (const Record& f : *folders) {
      if (!f.contains("parentFolderUuid") || !f["parentFolderUuid"].is_string()) continue;  // the root folder
      if (f["parentFolderUuid"].get<std::string>() == pass.uuidZARVOPilotDataOrdner &&
          folder_text(f, "name").find(serial_tag) != std::string::npos) {
        pass.toughpadOrdnerUUID = folder_text(f, "uuid");
        device_found = true;
      }
    }
    if (!device_found) {
      log_window(Level::Warning, "The project " + printable(name) + " has no device folder of this PC (serial " + sn + ") in " +
                                     settings.nameOrdnerZARVOPilotData + " yet, nothing is synced in it.");
      return ActiveProject::failure();
    }
    return ActiveProject::found(std::move(*project), choice.software, std::move(*folders));
  } catch (const std::exception& e) {
    log_window(Level::Error, std::string("add equipment or creating 00 zarvo folder failed: ") + e.what());
    return ActiveProject::failure();
  }
}

}  // namespace synch
}  // namespace zarvo
