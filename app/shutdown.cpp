/*
 * Maps the event loop's exit code to a reboot command, then runs a fixed list of shutdown
 * commands, syncs and makes the reboot call; without ZARN_DEVICE_BUILD the commands and the call
 * are only logged, while the sync still happens.
 */
#include "shutdown.h"

#include "processrunner.h"

#include <QDebug>
#include <QStringList>

#include <unistd.h>

#ifdef ZARN_DEVICE_BUILD
#include <sys/reboot.h>
#endif

namespace {
// Run in this order, with umount last because the steps before it still need their files. Entries
// are split at spaces, so an argument can neither contain one nor rely on quotes.
const char *const kShutdownCommands[] = {"ifdown -a", "/etc/init.d/save-rtc.sh", "umount -ar"};
}

int shutdownCommandForExitCode(int exitCode)
{
    return exitCode == ExitReboot ? ZARN_RB_AUTOBOOT : ZARN_RB_POWER_OFF;
}

bool shutdownIsReal()
{
#ifdef ZARN_DEVICE_BUILD
    return true;
#else
    return false;
#endif
}

void shutdownModule(int cmd)
{
    for (const char *command : kShutdownCommands) {
#ifdef ZARN_DEVICE_BUILD
        // Each runs to its end; one that fails does not stop the others.
        const QStringList words = QString::fromLatin1(command).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        ProcessSpec spec;
        spec.program = words.value(0);
        spec.arguments = words.mid(1);
        const ProcessResult r = runProcess(spec);
        if (!r.succeeded())
            qDebug().noquote() << failureText(QString::fromLatin1(command), r);
#else
        qDebug() << "Not a device build, would run:" << command;
#endif
    }
    ::sync();
#ifdef ZARN_DEVICE_BUILD
    ::reboot(cmd);
#else
    qDebug() << "Not a device build, would call reboot with" << Qt::hex << Qt::showbase << cmd;
#endif
}
