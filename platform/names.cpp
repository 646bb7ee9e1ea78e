#include "platform/names.h"

#include <atomic>

namespace zarvo {

bool system_folds_case(const std::filesystem::path& root);  // platform/<system>/names.cpp

namespace {
// 0: ask the system, 1: no, 2: yes.
std::atomic<int> forced{0};
}  // namespace

bool folds_case(const std::filesystem::path& root) {
  const int f = forced.load();
  if (f != 0) return f == 2;
  return system_folds_case(root);
}

void force_folds_case(std::optional<bool> answer) { forced.store(!answer ? 0 : *answer ? 2 : 1); }

}  // namespace zarvo
