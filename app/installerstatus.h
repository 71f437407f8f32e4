#pragma once

#include <QString>

// The installer's status as the HTTP interface reports it.
enum InstallerStatus {
    STATUS_IDLE = 1,
    STATUS_SCANNING = 2,
    STATUS_INSTALLING = 3,
    STATUS_INSTALLED = 4,
    STATUS_ABORTED = 5,
    STATUS_FAILED = 6,
};

// "idle", "scanning", ...; "unkown" (sic, what peers parse) for any other value.
QString installerStatusText(int status);

// The status after the background-task indicator is switched on (active) or
// off. An installation's status is left only by the installation itself; a
// background task leads any other status to STATUS_SCANNING, and its end
// leads STATUS_SCANNING back to STATUS_IDLE and leaves the others alone.
int nextStatusForBackgroundTask(int status, bool active);
