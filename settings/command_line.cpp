/*
 * Turns the program's arguments into a log threshold, or into an exit status when the run ends at
 * once, and builds the --help text. parse_args walks the arguments from left to right: help and
 * version print to `std_out` and return 0, while a bad argument prints the usage line and an error
 * to `std_err` and returns 2. help_text joins fixed text with the entries of kEnvSettings and
 * kFiles. Both tables are display text: nothing here reads the variables or the files they name.
 */
#include "settings/command_line.h"

#include <ostream>
#include <sstream>
#include <string_view>

#include "settings/settings.h"

namespace zarvo {

namespace {

// Shared by help_text and the error path of parse_args. A new option has to be added here, in the
// options text of help_text and in the loop of parse_args; nothing ties the three together.
void usage(std::ostream& os) {
  os << "usage: zarvo-infrakit [-h] [--version] [--debug] [--log-level {DEBUG,INFO}]\n";
}

// Every environment setting the agent reads, with its default.
struct EnvSetting {
  const char* name;
  // Text for the reader, not a value the program uses, so it may be words such as "unset". The
  // number in force is the one load_settings hands to env_int: a new default for ZARVO_GNSS_PORT
  // means changing 10040 in both places.
  const char* fallback;
  const char* meaning;
};
// Printed in this order, and some meanings lean on the entry before: ZARVO_MASS_DELETE_MAX
// continues ZARVO_MASS_DELETE_PERCENT with "... or", and ZARVO_STORAGE_STALL_TIME says "that rate"
// of ZARVO_STORAGE_MIN_RATE. Keep such pairs together.
constexpr EnvSetting kEnvSettings[] = {
    {"ZARVO_BASE_URL", "https://app.infrakit.com/kuura", "root of every service address"},
    {"ZARVO_DATA_ROOT", "$HOME/zarvo-pilot-data", "the machine-control data root"},
    {"ZARVO_ORGANIZATION_UUID", "empty", "organization of the equipment the agent creates"},
    {"ZARVO_SERIAL", "unset", "overrides the serial number (else the DMI serial, else /etc/machine-id)"},
    {"ZARVO_GNSS_PORT", "10040", "TCP port of the GNSS text feed on 127.0.0.1"},
    {"ZARVO_GNSS_TIMEOUT", "5", "seconds the GNSS feed's connection and read may take"},
    {"ZARVO_CA_BUNDLE", "OpenSSL's default file", "the system bundle the agent's own CA bundle is built from"},
    {"ZARVO_HOSTS_FILE", "/etc/hosts", "the hosts file the sign-in repairs"},
    {"ZARVO_LOCK_FILE", "unset",
     "a further single-instance lock, taken besides those in the working folder and the data root"},
    {"ZARVO_ROOT_CA_URL", "https://www.amazontrust.com/repository/",
     "the address named when AmazonRootCA1.pem is missing"},
    {"ZARVO_UPLOAD_CONCURRENCY", "16", "simultaneous uploads of the upload phase"},
    {"ZARVO_STABILITY_MAX_WAIT", "10", "the longest wait (s) of an upload's stability check (waits 1, 2, 4, 8, 10)"},
    {"ZARVO_CONVERTER_TIMEOUT", "600", "seconds one DG1 conversion may run"},
    {"ZARVO_CALL_TIMEOUT", "300", "seconds a service call may take in all when it names no limit of its own"},
    {"ZARVO_RETRY_AFTER_MAX", "120",
     "the longest wait, in seconds, that a busy answer's (429, 503) Retry-After gets before the call is sent again"},
    {"ZARVO_STORAGE_MIN_RATE", "1024", "bytes/s below which a storage transfer counts as stalled"},
    {"ZARVO_STORAGE_STALL_TIME", "60", "seconds a storage transfer may stay below that rate before it fails"},
    {"ZARVO_TRANSFER_MIN_RATE_KIB", "16",
     "KiB/s of a storage transfer's whole time limit: N bytes may take 60 s + N / this in all"},
    {"ZARVO_MAX_ANSWER_MB", "256", "MiB of the longest answer of the service that is read; a longer one fails the call"},
    {"ZARVO_BACKUP_MAX_AGE_DAYS", "30", "copies in backup/ older than this many days are removed"},
    {"ZARVO_BACKUP_MAX_MB", "1024", "the oldest copies in backup/ are removed beyond this many MB"},
    {"ZARVO_MASS_DELETE_PERCENT", "50",
     "a pass deleting more than this share (%) of a project's synced files holds the deletions back"},
    {"ZARVO_MASS_DELETE_MAX", "100", "... or more than this many files"},
    {"ZARVO_PROVISION_RECHECK_SECONDS", "3600",
     "seconds before a provisioned project's folders are checked again (0: every pass)"},
    {"ZARVO_PARTIAL_MAX_AGE_DAYS", "7",
     "days the kept bytes of a cut download of a document over 8 MiB wait for its next attempt"},
    {"ZARVO_LOG_KEEP_DAYS", "30",
     "log files last written more than this many days ago are removed at start and at every midnight"},
    {"ZARVO_LOG_MAX_MB", "256",
     "the log files together are kept within this many MB: the oldest go first, never the one in use"},
    {"XDG_STATE_HOME", "~/.local/state",
     "the working folder is $XDG_STATE_HOME/zarvo-infrakit when the program is started outside one"},
    {"XDG_CONFIG_HOME", "~/.config", "the password key lives in $XDG_CONFIG_HOME/zarvo-infrakit/key"},
    {"QT_QPA_PLATFORM", "xcb or wayland; offscreen when there is no display", "the Qt platform plugin"},
};

// The files the agent reads and writes, for the files section.
struct FileEntry {
  const char* name;
  const char* meaning;
};
// One entry may name several files that share a meaning. The last two carry a full path because
// they lie under $XDG_CONFIG_HOME and not in the working folder.
constexpr FileEntry kFiles[] = {
    {"logo.png", "tray and window icon; without it the agent does not start"},
    {"favicon_new.ico", "the image of the desktop notifications"},
    {"AmazonRootCA1.pem", "the root certificate the concurrent transfers trust besides the system store"},
    {"amazon_cert.pem", "optional extra certificate, appended to ca_bundle.pem at every start"},
    {"config.txt", "user name, protected password and sync interval; written by \"Save config\""},
    {"ca_bundle.pem", "the agent's CA bundle, written at every start"},
    {".zarvo-infrakit.lock", "the single-instance lock of the working folder"},
    {"logs/log_DD-MM-YYYY.log", "the daily log"},
    {"local_files, infrakit_files, infrakit_folders", "the state between passes (JSON)"},
    {"sync_record, sync_record.previous, sync_journal",
     "both sides of every synced file as of its last sync, its previous generation and its changes since"},
    {"synced_projects", "the projects a pass ran to its end for"},
    {"running_time", "the running time and passes summed over all runs"},
    {"logpointID.txt, logpoint_confirmed", "the confirmed logpoints per cloud folder"},
    {"backup/", "the PC's copies of files a download replaced or a deletion took away, with their index"},
    {"convert/ZarvoConvertLandxmlDg1", "optional: the DG1 to LandXML converter"},
    {"$XDG_CONFIG_HOME/zarvo-infrakit/environment", "the field settings file (see environment)"},
    {"$XDG_CONFIG_HOME/zarvo-infrakit/key", "the key that protects the stored password (mode 0600)"},
};

// One entry of a section: the name, and its text at column 24 (on the next line when the name
// is longer).
void entry(std::ostream& os, std::string_view name, std::string_view meaning) {
  constexpr std::size_t kColumn = 24;
  os << "  " << name;
  // The 4 is the two blanks before the name plus at least two after it, so names of up to 20
  // characters share the line with their text. config.txt (10) gets 24 - 2 - 10 = 12 blanks,
  // .zarvo-infrakit.lock (20) gets 2. The test also guards the unsigned subtraction: for
  // logs/log_DD-MM-YYYY.log (23) it would wrap round to a huge count, so that name takes the other
  // branch.
  if (name.size() + 4 <= kColumn)
    os << std::string(kColumn - 2 - name.size(), ' ');
  else
    os << "\n" << std::string(kColumn, ' ');
  os << meaning << "\n";
}

}  // namespace

std::string help_text() {
  std::ostringstream os;
  usage(os);
  // The option texts are aligned by hand to column 24, the same as kColumn in entry() and the
  // blanks in the environment loop below. Moving the column means changing all three.
  os << "\nThe sync agent of a field PC: keeps the site's data in step with the construction cloud.\n"
        "It runs in the notification area; its working folder holds config.txt, the state files and logs/.\n"
        "\noptions:\n"
        "  -h, --help            show this help message and exit\n"
        "  --version             show the version and exit\n"
        "  --debug               log DEBUG lines too (default: off)\n"
        "  --log-level {DEBUG,INFO}\n"
        "                        the log threshold (default: INFO)\n"
        "\nenvironment:\n";
  for (const EnvSetting& e : kEnvSettings) {
    os << "  " << e.name << "\n"
       << "                        " << e.meaning << " (default: " << e.fallback << ")\n";
  }
  os << "\nfiles:\n"
        "  Settings the environment lacks are read from $XDG_CONFIG_HOME/zarvo-infrakit/environment\n"
        "  (default ~/.config/...; on Windows %APPDATA%\\zarvo-infrakit\\environment), lines NAME=value.\n"
        "\n"
        "  The working folder is the current folder when it holds logo.png or config.txt, else\n"
        "  $XDG_STATE_HOME/zarvo-infrakit, made on first start. Data files missing there are taken\n"
        "  from the installed share/zarvo-infrakit folder. The working folder holds:\n"
        "\n";
  for (const FileEntry& f : kFiles) entry(os, f.name, f.meaning);
  os << "\nexit status:\n";
  // parse_args returns the 0 of -h and --version and the 2; a 1 never comes from it. Change these
  // lines together with the codes.
  entry(os, "0", "the orderly exit (\"Exit\", SIGTERM, SIGINT), a refused second instance, -h and --version");
  entry(os, "1", "a start-up failure: no working folder, the logs folder or log file, logo.png, a lock file");
  entry(os, "2", "a bad command line");
  os << "\nsignals:\n"
        "  SIGTERM and SIGINT end the agent as the menu entry \"Exit\" does: at once when it is idle,\n"
        "  else when the running iteration has ended; its storage transfers stop at once.\n";
  return os.str();
}

std::optional<int> parse_args(int argc, const char* const* argv, CommandLine& out, std::ostream& std_out,
                              std::ostream& std_err) {
  // Kept apart from `level` so that --debug wins wherever it stands: "--debug --log-level INFO"
  // and the reverse order both end in Debug. Among several --log-level options the last one
  // counts.
  bool debug = false;
  std::string level = "INFO";
  auto fail = [&](const std::string& msg) {
    usage(std_err);
    std_err << "zarvo-infrakit: error: " << msg << "\n";
    return std::optional<int>(2);
  };
  // Starts at 1 because argv[0] is by convention the program's name. The first argument that
  // settles the outcome ends the walk: "--help --bogus" prints the help and returns 0, "--bogus
  // --help" returns 2.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std_out << help_text();
      return 0;
    }
    if (a == "--version") {
      std_out << "zarvo-infrakit " << kAgentVersion << "\n";
      return 0;
    }
    if (a == "--debug") {
      debug = true;
    } else if (a == "--log-level" || a.starts_with("--log-level=")) {
      std::string value;
      if (a == "--log-level") {
        if (i + 1 >= argc) return fail("argument --log-level: expected one argument");
        // Takes the next argument whatever it looks like and steps over it, so "--log-level
        // --debug" is refused as an invalid choice and does not switch debug on.
        value = argv[++i];
      } else {
        value = std::string(a.substr(std::string_view("--log-level=").size()));
      }
      // The comparison is exact: "debug" in small letters is refused, and so is the empty value
      // that "--log-level=" gives.
      if (value != "DEBUG" && value != "INFO")
        return fail("argument --log-level: invalid choice: '" + value + "' (choose from 'DEBUG', 'INFO')");
      level = value;
    } else {
      return fail("unrecognized arguments: " + std::string(a));
    }
  }
  // Reached only when every argument was accepted, so `out` stays untouched on each early return.
  out.threshold = (debug || level == "DEBUG") ? Level::Debug : Level::Info;
  return std::nullopt;
}

}  // namespace zarvo
