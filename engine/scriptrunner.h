#pragma once

#include "processrunner.h"

#include <QString>

// Image scripts (prepare, wrap-up, error): run under "/bin/sh" with the
// module's identity and the image folder as their four arguments, PATH as
// their whole environment, the image folder as working directory and an
// empty standard input, merged output.

// What runs for script: "/bin/sh" script productNumber version serialNumber
// folder, in folder.
ProcessSpec imageScriptSpec(const QString &script, const QString &productNumber, const QString &version,
                            const QString &serialNumber, const QString &folder);

// Runs it to its end, whatever it takes: a script may be flashing a
// companion chip that must not be interrupted. When it is still running
// after warningMs, that is logged, and its exit code still decides.
ProcessResult runImageScript(const ProcessSpec &spec, int warningMs);
