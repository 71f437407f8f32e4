/*
 * Turns status numbers into the words reported to peers and computes the status around a
 * background task; nothing is stored here.
 */
#include "installerstatus.h"

QString installerStatusText(int status)
{
    switch (status) {
    case STATUS_IDLE:
        return QStringLiteral("idle");
    case STATUS_SCANNING:
        return QStringLiteral("scanning");
    case STATUS_INSTALLING:
        return QStringLiteral("installing");
    case STATUS_INSTALLED:
        return QStringLiteral("installed");
    case STATUS_ABORTED:
        return QStringLiteral("aborted");
    case STATUS_FAILED:
        return QStringLiteral("failed");
    default:
        return QStringLiteral("unkown");
    }
}

int nextStatusForBackgroundTask(int status, bool active)
{
    if (active)
        return status == STATUS_INSTALLING ? status : STATUS_SCANNING;
    // An earlier result does not survive a scan: STATUS_INSTALLED becomes STATUS_SCANNING, then
    // STATUS_IDLE.
    return status == STATUS_SCANNING ? STATUS_IDLE : status;
}
