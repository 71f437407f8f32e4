#pragma once

#include <QStringList>

// The installer's command-line switches. Each counts when any argument
// equals it exactly; other arguments are ignored.
struct StartupSwitches {
    bool autoinstall = false; // follow automatic-installation requests
    bool fullscreen = false;  // show the window full screen
};

// arguments: the ones after the program name, with Qt's own options
// already taken out.
StartupSwitches parseStartupSwitches(const QStringList &arguments);
