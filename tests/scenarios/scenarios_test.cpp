// One test per scenario file: the built agent runs the scenario's iterations against the fake
// service, and every expectation of the file is checked after its iteration.
#include <sstream>

#include <gtest/gtest.h>

#include "runner.h"

namespace zarvo::scenario {
namespace {

std::vector<std::string> scenario_names() {
  std::vector<std::string> names;
  std::stringstream in(ZARVO_SCENARIOS);
  for (std::string n; std::getline(in, n, ',');)
    if (!n.empty()) names.push_back(n);
  return names;
}

class Scenario : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenario, Runs) {
  const auto file = cases_dir() / (GetParam() + ".json");
  nlohmann::ordered_json sc;
  try {
    sc = load(file);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  SCOPED_TRACE(sc.value("about", ""));
  run(GetParam(), sc);
}

INSTANTIATE_TEST_SUITE_P(Cases, Scenario, ::testing::ValuesIn(scenario_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace zarvo::scenario
