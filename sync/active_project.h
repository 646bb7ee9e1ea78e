// Which construction site and machine the machine-control software is using, and where this
// PC's device folder lies in that project on the service.
//
// The machine-control software keeps its settings in three XML files below the data root
// (the settings' pathActiveProjectNavi, pathActiveProjectGeo, pathActiveMaschine). They are read,
// never written, and parsed anew at every call: the software may rewrite them at any time.
//
// Reading rules of all three files: only the root element's direct children and their
// direct children are looked at (the root's own name is not tested), names compare exactly,
// and where a wanted element occurs more than once the last one in document order counts
// ("Name" and "Created" across all "Baustelle" elements together). "ActualEntity" is the one
// exception: its first occurrence counts.
//
// All functions run on the sync driver thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/getProject.h"
#include "sync/context.h"

namespace zarvo {

// A file of the machine-control software that cannot be used: not well-formed XML, a
// "Created" that is missing or not a plain date and time, a missing "ActualEntity". what()
// names the file and the fault.
class MachineFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The encoding an XML file declares ("windows-1252" for <?xml version="1.0"
// encoding="windows-1252"?>), empty when it declares none. The files are decoded by it: a
// UserConfig.xml in windows-1252 or ISO-8859-1 gives "Süd", not "S\uFFFDd". A byte-order mark
// and UTF-8 or UTF-16 declarations are read as the parser detects them.
std::string declared_xml_encoding(std::string_view bytes);

// A date and time without zone, as the machine-control software writes it.
using SiteTime = std::chrono::local_seconds;

// One UserConfig.xml as read.
struct ConstructionSite {
  // "Baustelle"/"Name": "" when no such element exists, absent when the last one has no
  // text at all.
  std::optional<std::string> name;
  // "Baustelle"/"Created" as read_created() reads it.
  SiteTime created;
};

// The date and time of a "Created" text as the machine-control software writes it:
// "2024-03-01T07:30", "2024-03-01T07:30:00", "2024-03-01T07:30:00.1234567" (the fraction
// and anything behind it cut), each with blanks around it or a zone behind it ("Z",
// "+01:00", "-0530"), which is ignored: the wall-clock reading as written counts. Nothing for
// a date without a time, a day the calendar lacks (2024-02-30), or any other text.
std::optional<SiteTime> read_created(std::string_view text);

// Reads one UserConfig.xml. Throws MachineFileError when the file is missing or malformed,
// or its "Created" is missing or cannot be read (read_created()).
ConstructionSite getActiveConstructionSite(const std::filesystem::path& path);

// The "Machine"/"Name" text of UserConfigMachine.xml, empty when there is none. Throws
// MachineFileError when the file is missing or malformed.
std::string getActiveBaggerName(const std::filesystem::path& path);

// The active machine of `software` ("NAVI" or "GEO"):
//   GEO:  "Rover"/"Name" of the GEO UserConfig.xml;
//   NAVI: "Rover"/"Name" of the NAVI UserConfig.xml when the first "ActualEntity" of the
//         machine file is exactly "Rover", else "Machine"/"Name" of the machine file.
// Empty when the element is missing, and for any other software. Throws MachineFileError
// (a file missing or malformed, no "ActualEntity" for NAVI).
std::string getLastMachine(const std::string& software, const std::filesystem::path& geo,
                           const std::filesystem::path& navi, const std::filesystem::path& machine);

namespace functions {

// The choice of the active project.
struct ActiveChoice {
  // The construction site name of the program used last; absent when no UserConfig.xml
  // exists (software "0" then) or when the chosen file's "Name" element has no text.
  std::optional<std::string> project;
  // "NAVI" when the NAVI file's "Created" is strictly later than the GEO file's, else "GEO";
  // a file that exists beats a missing one whatever its time. "0" when neither file exists.
  std::string software;
};

// Reads both UserConfig.xml files that exist and chooses between them; logs ERROR
// "UserConfig.xml ZARVO NAVI or GEO couldn't be found! ..." when the chosen side has no
// file. An existing file that cannot be used (malformed, its "Created" missing or
// unreadable) counts as the older one when the other file can be used, with one WARNING
// naming the file and the fault: the other file decides, whatever its time. Throws
// MachineFileError, naming every file that cannot be used, when the other file is missing
// or cannot be used either.
ActiveChoice getActiveProject(const std::filesystem::path& pathActiveProjectGeo,
                              const std::filesystem::path& pathActiveProjectNavi);

}  // namespace functions

// The name of the local project folder below the site root for a project called
// `configured` by the machine-control software and `cloud` on the service, given the names of
// the folders in the site root. Letter case, Unicode normalisation and white space at the
// ends aside (project_name_key()) the three name one project, so an existing folder wins: the
// one named exactly `configured`, else exactly `cloud`, else the first (in byte order) whose
// key is either one's. Without any, `configured` without the white space at its ends.
std::string local_project_name(const std::vector<std::string>& site_folders, const std::string& configured,
                               const std::string& cloud);

namespace synch {

// The three results of the active project lookup.
class ActiveProject {
 public:
  enum class Kind {
    Found,     // the project exists on the service and every step succeeded
    NoAccess,  // the user's projects hold no project of the active project's name
    Failure,   // a step failed (logged), or the project has no device folder of this PC
  };

  static ActiveProject found(Project project, std::string software, Folders folders = {});
  static ActiveProject no_access();
  static ActiveProject failure();

  Kind kind() const { return kind_; }
  bool is_found() const { return kind_ == Kind::Found; }
  // The project record and the active software ("NAVI" or "GEO"); only for Found
  // (std::logic_error otherwise).
  const Project& project() const;
  const std::string& software() const;
  // The project's folder listing with the device filter as the lookup read it (Found only;
  // empty otherwise): the iteration goes on with it while it creates no folder.
  const Folders& folders() const { return folders_; }

  // How the two non-found results are shown: "None" for NoAccess, "0" for Failure (and the
  // project's uuid and the software for Found).
  std::string shown_project_uuid() const;
  std::string shown_software() const;

 private:
  ActiveProject(Kind kind, std::optional<Project> project, std::string software);
  Kind kind_;
  std::optional<Project> project_;
  std::string software_;
  Folders folders_;
};

// The lookup of one iteration: chooses the active project and software, logs the active
// machine, finds the project on the service, registers the PC's machines as equipment and
// locates the pilot-data folder (pass.uuidZARVOPilotDataOrdner, chosen by pilot_data_in():
// a folder of that name directly below the root folder, never a copy elsewhere) and this
// PC's device folder (pass.toughpadOrdnerUUID) in its folder listing. The listing it hands
// on holds the chosen pilot-data folder's tree alone (in_pilot_data_tree()).
// Stores the name of the local project folder in pass.project: the configured name at
// first, then, once the project is found, the existing folder's name (local_project_name).
//
// Both non-found results end the pass early. A failed step logs ERROR "add equipment or
// creating 00 zarvo folder failed: " + the failure's text. When the project's listing holds
// no device folder of this PC, a WARNING says so and the result is Failure as well: the
// iteration must not work in a device folder kept from another project. Never throws.
ActiveProject getActiveProject(Pass& pass);

// The equipment registration step: add_equipment::addEquipment with the session's key and
// the service address. Every failure goes to the caller.
void addEquipment(Pass& pass, const Project& project);

}  // namespace synch
}  // namespace zarvo
