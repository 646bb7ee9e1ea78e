/*
 * Names the calling thread, cutting the name to the 15 bytes Linux allows besides the terminating
 * zero.
 */
#include "platform/thread.h"

#include <pthread.h>

namespace zarvo {

void set_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace zarvo
