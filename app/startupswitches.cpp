/*
 * Sets each flag by an exact, case-sensitive search, so order and repeats do not matter.
 */
#include "startupswitches.h"

StartupSwitches parseStartupSwitches(const QStringList &arguments)
{
    StartupSwitches switches;
    switches.autoinstall = arguments.contains(QStringLiteral("-autoinstall"));
    switches.fullscreen = arguments.contains(QStringLiteral("-fullscreen"));
    return switches;
}
