#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Decisions of the raw NAND writers that depend on nothing but text: what a
// server said about a file's length, and where "nandwrite" starts writing.

// The length that "curl --head --location" reports for the resource it
// ended at: the Content-Length of the last response in its output (each
// response begins with a status line "HTTP/..."; redirects come before the
// final one and carry lengths of their own). Header names are matched
// without regard to case, as HTTP defines them (HTTP/2 sends them in lower
// case). -1 when the last response names no length or not a decimal one.
qint64 contentLengthFromHeadOutput(const QByteArray &output);

// The byte where "nandwrite" with these options starts on the device: 0
// without a start option ("-s", "--start"), the option's value otherwise
// (the last one counts, as with the tool). Empty when a start is given but
// cannot be read as a number, so that it is never taken for another start.
std::optional<qint64> nandwriteStart(const QString &options);
