// The machine-control software's UserConfig.xml as the tests write it.
#pragma once

#include <string>

namespace zarvo::test {

// A UserConfig.xml with one construction site.
inline std::string user_config(const std::string& name, const std::string& created) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<UserConfig>\n  <Baustelle>\n    <Name>" + name +
         "</Name>\n    <Created>" + created + "</Created>\n  </Baustelle>\n</UserConfig>\n";
}

}  // namespace zarvo::test
