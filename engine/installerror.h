#pragma once

#include <QByteArray>
#include <QString>

// A failure as the user reads it: a translated message and, when a tool's
// output explains it, that output after a line feed (never translated).
struct InstallError {
    QString message;
    QByteArray output;
    bool withOutput = false;

    static InstallError plain(const QString &message) { return {message, QByteArray(), false}; }
    static InstallError withToolOutput(const QString &message, const QByteArray &output)
    {
        return {message, output, true};
    }

    QString text() const
    {
        return withOutput ? message + QLatin1Char('\n') + QString::fromUtf8(output) : message;
    }
};
