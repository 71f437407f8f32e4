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
#include <functional>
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
    // Of cpuMs, what this process spent itself: for an installation the
    // engine's own work (its threads, its progress reader, the launches of
    // its tools), without the tools.
    double ownCpuMs = -1;
    bool ok() const { return wallMs >= 0; }
};

class CostMeter
{
public:
    CostMeter() { restart(); }
    void restart()
    {
        m_ownAtStart = cpuMsOf(RUSAGE_SELF);
        m_childrenAtStart = cpuMsOf(RUSAGE_CHILDREN);
        m_timer.start();
    }
    Cost elapsed() const
    {
        Cost c;
        c.wallMs = double(m_timer.nsecsElapsed()) / 1e6;
        c.ownCpuMs = cpuMsOf(RUSAGE_SELF) - m_ownAtStart;
        c.cpuMs = c.ownCpuMs + cpuMsOf(RUSAGE_CHILDREN) - m_childrenAtStart;
        return c;
    }

    // What this process (RUSAGE_SELF) or its waited-for descendants
    // (RUSAGE_CHILDREN) spent so far.
    static double cpuMsOf(int who)
    {
        struct rusage u;
        ::getrusage(who, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3
            + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    }

private:
    QElapsedTimer m_timer;
    double m_ownAtStart = 0;
    double m_childrenAtStart = 0;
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

// One figure of each run, such as &Cost::cpuMs.
inline QList<double> values(const QList<Cost> &costs, double Cost::*figure)
{
    QList<double> v;
    for (const Cost &c : costs)
        v << c.*figure;
    return v;
}

// The ratio of each round's pair (a / b): a slow phase of this shared
// machine slows both sides of the ratio it falls into.
inline QList<double> ratios(const QList<Cost> &a, const QList<Cost> &b, double Cost::*figure)
{
    QList<double> r;
    for (int i = 0; i < a.size() && i < b.size(); ++i)
        r << a.at(i).*figure / b.at(i).*figure;
    return r;
}

using MessageObserver = std::function<void(QtMsgType, const QString &)>;

// The engine's debug lines would only slow the terminal down; with
// ZARN_BENCH_VERBOSE set they are shown with a time stamp. An observer sees
// every line, shown or not (a driver that checks what the engine ran); it
// is called in the thread that logs.
inline void installQuietMessageHandler(const MessageObserver &observer = MessageObserver())
{
    static QElapsedTimer clock;
    clock.start();
    static const bool verbose = qEnvironmentVariableIsSet("ZARN_BENCH_VERBOSE");
    static MessageObserver seen;
    seen = observer;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (seen)
            seen(type, msg);
        if (verbose || (type != QtDebugMsg && type != QtInfoMsg))
            std::fprintf(stderr, "%8.3f %s\n", double(clock.nsecsElapsed()) / 1e6, qPrintable(msg));
    });
}

} // namespace zarn::bench
