// Thread naming for debuggers and process listings.
#pragma once

#include <string>

namespace zarvo {

// Names the calling thread; names longer than the OS allows (15 bytes on Linux) are cut.
void set_thread_name(const std::string& name);

}  // namespace zarvo
