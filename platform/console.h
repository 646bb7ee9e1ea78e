// The console window of the process.
#pragma once

namespace zarvo {

// Hides the console window when the process has one. A tray program started from a desktop
// launcher on Linux has no console window of its own, so this does nothing there.
void hide_console();

}  // namespace zarvo
