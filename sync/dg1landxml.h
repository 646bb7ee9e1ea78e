// DG1 to LandXML conversion with the outside converter program.
//
// The converter lives at kConverterProgram below the working folder. It is started with one
// argument, the full path of the DG1 file, with the working folder as its current folder,
// and writes "<base name>.xml" there; exit code 0 means success. A DG1 file counts as
// converted exactly when an XML file of its base name lies beside it, so a failed
// conversion is tried again in every pass until one does. A failed conversion is always one
// log line for that one file: the DG1 file stays, and the pass goes on with the next file.
//
// Sync driver thread only: one converter runs at a time, so its output name in the working
// folder is never written by two runs at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "sync/scan.h"

namespace zarvo {

// The converter program, relative to the working folder: installed with the system's suffix
// of programs on Windows, where the check for it looks for exactly that file.
#ifdef _WIN32
inline constexpr const char* kConverterProgram = "convert\\ZarvoConvertLandxmlDg1.exe";
#else
inline constexpr const char* kConverterProgram = "convert/ZarvoConvertLandxmlDg1";
#endif

// How one path segment list reads for the conversion.
struct Dg1Source {
  std::filesystem::path folder;  // the folder holding the file
  std::string base;              // the file name before its extension
  std::string extension;         // from the last "." on ("" for "name" and ".name")
  bool candidate = false;        // extension ".dg1" in any case, folder name without "_dxf"
  std::filesystem::path target() const { return folder / (base + ".xml"); }
};
// Throws std::invalid_argument for an empty list.
Dg1Source dg1_source(const PathSegments& segments);

// What the working folder holds under the converter output name, seen before and after a run.
struct ConverterOutput {
  bool exists = false;
  bool regular = false;  // a plain file (not a folder, not a link)
  std::uintmax_t size = 0;
  std::filesystem::file_time_type written{};
  bool operator==(const ConverterOutput&) const = default;
};
ConverterOutput converter_output_at(const std::filesystem::path& output);

// Whether a run that reported success left an output to take. A file that is exactly as it
// was before the run is a leftover of an earlier run, not this one's output.
enum class OutputVerdict { Take, Missing, Leftover, NotAFile };
OutputVerdict judge_converter_output(const ConverterOutput& before, const ConverterOutput& after);

namespace dg1landxml {

// Converts the one file `arguments` names. True when the converter exited with 0. Every
// failure is logged (a missing converter or input, a converter that cannot be started, one
// that runs past the settings' converter_timeout and is killed) and gives false; never
// throws. The converter is the working folder's.
bool convertDG1toXML(const Settings& settings, const PathSegments& arguments);

}  // namespace dg1landxml

namespace functions {

// Converts every candidate of `allLocalFiles` whose target does not exist yet, and moves
// the converter's output from the working folder beside the DG1 file. A target that
// appeared while the converter ran is kept in the backup area before it is replaced. A
// failed conversion moves nothing and is logged as ERROR "DG1 Converter failed for ..."
// when the launch did not log it already: a success without an output of this run, an
// output that is not a file, one that cannot be moved, a target that cannot be kept.
// Never throws.
void convertDG1toXML(const Settings& settings, const std::vector<PathSegments>& allLocalFiles);

}  // namespace functions

}  // namespace zarvo
