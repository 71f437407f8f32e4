#pragma once

#include "processrunner.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The machine's tools as the whole installer uses them: a tool run with the
// installer's log lines, the two flash erasers and the block-device
// attribute queries. They share no state, so any thread may call them.
namespace systemtools {

// Runs spec with the log lines of every tool run ("Running Command: ",
// why it failed, "Output:", "Finished with exit code:").
ProcessResult runTool(const ProcessSpec &spec);

// A tool with its arguments, standard input (then closed) and time-out, in
// workingDirectory. Succeeds only for a program that was started, ended by
// itself within the time-out and returned 0; output gets the merged
// standard output and error (what was there before is replaced). result,
// when given, gets the whole outcome, for failureText().
bool runCommand(const QString &program, const QStringList &args, QByteArray &output,
                const QByteArray &input = QByteArray(), int timeout = ToolTimeout::None,
                const QString &workingDirectory = QStringLiteral("/"), ProcessResult *result = nullptr);

// Erases the whole MTD device ("/dev/" + kernel name) with "flash_erase".
bool flashErase(const QByteArray &device, QByteArray &output, ProcessResult *result = nullptr);
// Discards the block device ("/dev/" + kernel name) with "blkdiscard":
// length bytes from offset, 0 for either meaning from the start / to the end.
bool blkDiscard(const QByteArray &device, quint64 offset, quint64 length, QByteArray &output,
                ProcessResult *result = nullptr);

// A block device's attribute as "blkid" reports it (such as "TYPE",
// "LABEL", "UUID"), trimmed; empty when there is none or the tool failed.
// Writes no log lines: the media poller asks for every new device.
QByteArray blkidValue(const QString &device, const QString &tag);
QByteArray getFsType(const QString &device);
QByteArray getLabel(const QString &device);
QByteArray getUuid(const QString &device);

} // namespace systemtools
