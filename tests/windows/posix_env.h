// setenv and unsetenv for the test programs of the Windows build, which the C runtime of
// mingw-w64 does not have. The build includes this header ahead of every test source, so
// the tests set their variables with the same calls on both systems.
#pragma once

#ifdef _WIN32
#include <stdlib.h>

// As POSIX: `overwrite` 0 keeps a value that is already set. The C runtime removes a variable
// that is given an empty value; the tests set none.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif
