#pragma once

// What the engine's benchmark drivers share: one whole installation through
// the real engine, with its final sync measured apart, and the variants of a
// case (the engine and its hand-written equivalents) with their report.

#include "benchcommon.h"
#include "configblock.h"
#include "imagesource.h"
#include "moduleinformation.h"
#include "multiimagewritethread.h"

#include <QList>
#include <QObject>
#include <QString>

#include <cstdio>
#include <functional>

namespace zarn::bench {

struct EngineCost {
    Cost untilSync; // start to the final sync: checks, erase, pipelines, signals
    Cost total;     // start to completed(), the system-wide sync included
};

// One whole installation. The final sync flushes every file system of the
// machine, so its share depends on what else runs here; it is measured
// apart. The installer's own CPU time counts in full: its thread, its
// progress reader, and the launches of its tools. This process's other
// thread only waits meanwhile.
inline EngineCost engineRun(ConfigBlock *cb, ModuleInformation *mi, const QString &folder, const QString &description)
{
    MultiImageWriteThread writer(cb, mi);
    writer.setImage(folder, description, QString(), SOURCE_USB);
    EngineCost cost;
    CostMeter meter;
    bool ok = false;
    // Runs in the writer's thread, at the moment the status is sent.
    QObject::connect(&writer, &MultiImageWriteThread::statusUpdate, [&](const QString &m) {
        if (m == QLatin1String("Finish writing (syncing)"))
            cost.untilSync = meter.elapsed();
    });
    QObject::connect(&writer, &MultiImageWriteThread::completed, [&ok] { ok = true; });
    QObject::connect(&writer, &MultiImageWriteThread::error,
                     [](const QString &m) { std::fprintf(stderr, "engine error: %s\n", qPrintable(m)); });
    meter.restart();
    writer.start();
    writer.wait();
    cost.total = meter.elapsed();
    if (!ok || !cost.untilSync.ok())
        return EngineCost();
    return cost;
}

// One way of doing a case's work, and what each round cost it.
struct Variant {
    QString name;
    std::function<EngineCost()> run;
    bool engine; // its final sync is shown apart
    QList<Cost> wall, withSync;
};

// A bash script (costOfBash) as a variant; it has no final sync of its own.
inline Variant handWritten(const QString &name, const QString &script)
{
    return Variant{name,
                   [script] {
                       const Cost c = costOfBash(script);
                       return EngineCost{c, c};
                   },
                   false,
                   {},
                   {}};
}

// Runs the variants once each, in an order that turns every round: what
// runs first after another case (or right after the same variant) must not
// always be the same. before(v) prepares the device for v, after(v, cost)
// looks at what it did (false stops); round 0 is a warm-up whose costs are
// not kept.
inline bool runVariants(const QString &caseName, QList<Variant> &variants, int round,
                        const std::function<bool(const Variant &)> &before,
                        const std::function<bool(const Variant &, const EngineCost &)> &after)
{
    const int n = variants.size();
    for (int i = 0; i < n; ++i) {
        Variant &v = variants[(i + round) % n];
        if (before && !before(v))
            return false;
        const EngineCost cost = v.run();
        if (!cost.total.ok()) {
            std::fprintf(stderr, "%s: %s failed\n", qPrintable(caseName), qPrintable(v.name));
            return false;
        }
        if (after && !after(v, cost))
            return false;
        if (round > 0) {
            v.wall << cost.untilSync;
            v.withSync << cost.total;
        }
    }
    return true;
}

// "  NAME  wall M (IQR ..., range ...) ms, CPU ... ms"; for the engine also
// the medians with its final sync, and what of its CPU time the installer's
// own process spent, without the tools it ran.
inline void printVariant(const Variant &v, int nameWidth = 40)
{
    std::printf("  %-*s wall %s ms, CPU %s ms", nameWidth, qPrintable(v.name),
                qPrintable(Spread::of(values(v.wall, &Cost::wallMs)).text(0)),
                qPrintable(Spread::of(values(v.wall, &Cost::cpuMs)).text(0)));
    if (v.engine) {
        std::printf("; with the final sync: wall %.0f ms, CPU %.0f ms\n",
                    Spread::of(values(v.withSync, &Cost::wallMs)).median,
                    Spread::of(values(v.withSync, &Cost::cpuMs)).median);
        std::printf("  %-*s of the CPU, the installer's own process (its threads and launches): %s ms", nameWidth, "",
                    qPrintable(Spread::of(values(v.wall, &Cost::ownCpuMs)).text(1)));
    }
    std::printf("\n");
}

// "ratio CASE (SUBJECT / BASE):" with the CPU and wall ratios of the rounds.
inline void printRatios(const QString &caseName, const Variant &subject, const Variant &base)
{
    std::printf("ratio %s (%s / %s):\n    CPU  %s\n    wall %s\n", qPrintable(caseName), qPrintable(subject.name),
                qPrintable(base.name), qPrintable(Spread::of(ratios(subject.wall, base.wall, &Cost::cpuMs)).text()),
                qPrintable(Spread::of(ratios(subject.wall, base.wall, &Cost::wallMs)).text()));
    if (subject.engine)
        std::printf("    with the final sync: CPU %.3f, wall %.3f\n",
                    Spread::of(ratios(subject.withSync, base.wall, &Cost::cpuMs)).median,
                    Spread::of(ratios(subject.withSync, base.wall, &Cost::wallMs)).median);
}

} // namespace zarn::bench
