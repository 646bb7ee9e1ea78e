// Multi-iteration scenarios of the built agent, described as data.
//
// A scenario file (cases/NAME.json) names a site (sites/*.json: a seed of the fake service and
// the files of the PC below the data root), the agent's settings, and a list of iterations.
// Each iteration lists what changes before it (in the cloud, on the PC), which log line ends
// it, and what must hold after it: log lines, the local tree, the cloud model, the state files
// and the requests the agent made. The runner starts the fake service in process, a GNSS feed
// on loopback and the real agent offscreen in a working folder of its own, and walks the list.
//
// The format is described in README.md of this folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::scenario {

// The folder of the scenario files and of the sites they name.
std::filesystem::path cases_dir();
std::filesystem::path sites_dir();

// Reads a scenario file. Throws std::runtime_error naming the file and the problem when the
// file is not JSON or misses a member the runner needs.
nlohmann::ordered_json load(const std::filesystem::path& file);

// Runs one scenario; every broken expectation is a GoogleTest failure that names the
// iteration and the check. A scenario marked "expected_failure" that fails is reported as
// skipped with that reason; one that passes all the same fails, so the mark is removed.
void run(const std::string& name, const nlohmann::ordered_json& scenario);

}  // namespace zarvo::scenario
