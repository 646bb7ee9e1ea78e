#include "platform/console.h"

namespace zarvo {

// A terminal that started the agent belongs to the user, not to the agent: leave it alone.
void hide_console() {}

}  // namespace zarvo
