#pragma once

// What the benchmark drivers share: timing of hand-written pipelines,
// statistics over rounds and a quiet log.

#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstdio>

namespace zarn::bench {

// Milliseconds a bash script with pipefail (and -e) took, -1 when it failed.
inline qint64 timedBash(const QString &script)
{
    QElapsedTimer timer;
    timer.start();
    const int rc = QProcess::execute(QStringLiteral("/bin/bash"),
                                     {QStringLiteral("-e"), QStringLiteral("-o"), QStringLiteral("pipefail"),
                                      QStringLiteral("-c"), script});
    const qint64 ms = timer.elapsed();
    return rc == 0 ? ms : -1;
}

inline qint64 best(const QList<qint64> &v)
{
    return *std::min_element(v.begin(), v.end());
}

inline qint64 median(QList<qint64> v)
{
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

// The engine's debug lines would only slow the terminal down; with
// ZARN_BENCH_VERBOSE set they are shown with a time stamp.
inline void installQuietMessageHandler()
{
    static QElapsedTimer clock;
    clock.start();
    static const bool verbose = qEnvironmentVariableIsSet("ZARN_BENCH_VERBOSE");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (verbose || (type != QtDebugMsg && type != QtInfoMsg))
            std::fprintf(stderr, "%8.3f %s\n", double(clock.nsecsElapsed()) / 1e6, qPrintable(msg));
    });
}

} // namespace zarn::bench
