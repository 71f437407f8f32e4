#pragma once

// What the benchmark drivers share: timing of hand-written pipelines, the
// CPU time of a run, statistics over rounds and a quiet log.

#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace zarn::bench {

// What one run cost: wall time, and the CPU time (user + system) of this
// process and of every process it started and waited for meanwhile, their
// own children included (a child's rusage reaches its parent when it is
// reaped). This process's time covers all of its threads: the drivers keep
// the ones that are not measured waiting.
struct Cost {
    double wallMs = -1; // -1: the run failed
    double cpuMs = -1;
    bool ok() const { return wallMs >= 0; }
};

class CostMeter
{
public:
    CostMeter() { restart(); }
    void restart()
    {
        m_cpuAtStart = cpuMsSoFar();
        m_timer.start();
    }
    Cost elapsed() const
    {
        Cost c;
        c.wallMs = double(m_timer.nsecsElapsed()) / 1e6;
        c.cpuMs = cpuMsSoFar() - m_cpuAtStart;
        return c;
    }

    // Everything this process and its waited-for descendants spent.
    static double cpuMsSoFar()
    {
        double ms = 0;
        for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
            struct rusage u;
            ::getrusage(who, &u);
            ms += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3
                + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
        }
        return ms;
    }

private:
    QElapsedTimer m_timer;
    double m_cpuAtStart = 0;
};

// A bash script with pipefail (and -e), as a user would type it: its wall
// time and the CPU time of the shell and of everything it ran. The launch
// from this process counts too, as the engine's own launches do.
inline Cost costOfBash(const QString &script)
{
    CostMeter meter;
    const int rc = QProcess::execute(QStringLiteral("/bin/bash"),
                                     {QStringLiteral("-e"), QStringLiteral("-o"), QStringLiteral("pipefail"),
                                      QStringLiteral("-c"), script});
    const Cost c = meter.elapsed();
    return rc == 0 ? c : Cost();
}

// Median, quartiles and extremes of a sample (quartiles by the nearest
// rank: the samples are few, interpolating would only pretend precision).
struct Spread {
    double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;

    static Spread of(QList<double> v)
    {
        Spread s;
        if (v.isEmpty())
            return s;
        std::sort(v.begin(), v.end());
        const int n = v.size();
        s.min = v.first();
        s.max = v.last();
        s.median = n % 2 ? v.at(n / 2) : (v.at(n / 2 - 1) + v.at(n / 2)) / 2;
        s.q1 = v.at((n - 1) / 4);
        s.q3 = v.at(n - 1 - (n - 1) / 4);
        return s;
    }
    // "1.023 (IQR 0.998-1.041, range 0.950-1.120)"
    QString text(int decimals = 3) const
    {
        return QStringLiteral("%1 (IQR %2-%3, range %4-%5)")
            .arg(median, 0, 'f', decimals)
            .arg(q1, 0, 'f', decimals)
            .arg(q3, 0, 'f', decimals)
            .arg(min, 0, 'f', decimals)
            .arg(max, 0, 'f', decimals);
    }
};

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
