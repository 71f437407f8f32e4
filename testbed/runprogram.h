#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace zarn::test {

// Runs a program (through PATH unless absolute) to its end and returns its
// merged output. exitCode gets the exit code, -1 when the program did not
// start or end normally. env holds NAME=value pairs added to the test's own
// environment.
QByteArray runProgram(const QString &program, const QStringList &args, int *exitCode = nullptr,
                      const QByteArray &input = QByteArray(), const QStringList &env = QStringList());

// runProgram for a tool that must succeed: false, with its output logged,
// when it does not.
bool runTool(const QString &program, const QStringList &args, const QByteArray &input = QByteArray());

} // namespace zarn::test
