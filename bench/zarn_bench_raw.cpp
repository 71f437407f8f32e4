// Raw-write benchmark driver: installs raw content through the real engine
// onto a loop device inside the test sandbox, and writes the same data with
// the best hand-written pipeline, alternating, several rounds. Started by
// bench/run-raw.sh, which prepares the data.
//
//   zarn_bench_raw WORKDIR IMAGE_BYTES ROUNDS
//
// WORKDIR/image holds "image.img.zst" (IMAGE_BYTES once decompressed) and
// "blob.bin" (written behind the image, at a 4 KiB-aligned offset and at an
// unaligned one).

#include "benchcommon.h"
#include "configblock.h"
#include "imagesource.h"
#include "moduleinformation.h"
#include "multiimagewritethread.h"
#include "sandbox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sys/resource.h>

using namespace zarn::test;
using zarn::bench::best;
using zarn::bench::median;

namespace {

bool writeDescription(const QString &path, const QVariantMap &rawfile)
{
    const QVariantMap content{{"filesystem_type", "raw"}, {"rawfiles", QVariantList{rawfile}}};
    const QVariantMap d{{"config_format", 1},
                        {"name", "bench"},
                        {"description", "raw write benchmark"},
                        {"supported_product_ids", QStringList{"0040"}},
                        {"blockdevs", QVariantList{QVariantMap{{"name", "emmc"}, {"content", content}}}}};
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument::fromVariant(d).toJson()) > 0;
}

struct EngineTimes {
    qint64 untilSync = -1; // start to the final sync: checks, pipelines, signals
    qint64 total = -1;     // start to completed(), the system-wide sync included
};

// One whole installation. The final sync flushes every file system of the
// machine, so its share depends on what else runs here; it is timed apart.
EngineTimes engineRun(ConfigBlock *cb, ModuleInformation *mi, const QString &folder, const QString &description)
{
    MultiImageWriteThread writer(cb, mi);
    writer.setImage(folder, description, QString(), SOURCE_USB);
    EngineTimes times;
    QElapsedTimer timer;
    bool ok = false;
    QObject::connect(&writer, &MultiImageWriteThread::statusUpdate, [&](const QString &m) {
        if (m == QLatin1String("Finish writing (syncing)"))
            times.untilSync = timer.elapsed();
    });
    QObject::connect(&writer, &MultiImageWriteThread::completed, [&ok] { ok = true; });
    QObject::connect(&writer, &MultiImageWriteThread::error,
                     [](const QString &m) { std::fprintf(stderr, "engine error: %s\n", qPrintable(m)); });
    timer.start();
    writer.start();
    writer.wait();
    times.total = timer.elapsed();
    return ok ? times : EngineTimes();
}

// Every run starts with the device's page cache empty, as an installation
// on a freshly started module does: pages a buffered run left behind would
// otherwise be charged to the direct writes of the next one, which must
// drop them.
void dropDeviceCache(const QString &device)
{
    QProcess::execute("/sbin/blockdev", {"--flushbufs", device});
}

bool sameBytes(const QString &pipelineProducingExpected, const QString &device, qint64 offset, qint64 size)
{
    const QString check = QString("%1 | cmp -s -n %2 - <(tail -c +%3 %4 | head -c %2)")
                              .arg(pipelineProducingExpected)
                              .arg(size)
                              .arg(offset + 1)
                              .arg(device);
    return QProcess::execute("/bin/bash", {"-o", "pipefail", "-c", check}) == 0;
}



} // namespace

int main(int argc, char **argv)
{
    enterSandbox(argc, argv);
    QCoreApplication app(argc, argv);
    zarn::bench::installQuietMessageHandler();
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s WORKDIR IMAGE_BYTES ROUNDS\n", argv[0]);
        return 2;
    }
    const QString work = QString::fromLocal8Bit(argv[1]);
    const qint64 imageBytes = QByteArray(argv[2]).toLongLong();
    const int rounds = qMax(1, QByteArray(argv[3]).toInt());
    const QString folder = work + "/image";
    const QString image = folder + "/image.img.zst";
    const QString blob = folder + "/blob.bin";
    const qint64 blobBytes = QFileInfo(blob).size();

    Sandbox &sb = Sandbox::instance();
    // The device lives in memory: the comparison is about the pipeline, not
    // about the disk under this machine.
    const QString backing = makeImageFile(sb.makeTempDir("bench") + "/emmc.img", imageBytes + (64 << 20));
    LoopDevice emmc(backing);
    emmc.addAlias("mmcblk0");
    sb.makeSymlink("mmcblk0", "/dev/emmc");
    ModuleInformation module("i.MX8MM", {}, STORAGE_EMMC, true, true);
    std::unique_ptr<ConfigBlock> cb(ConfigBlock::createUserConfigBlock(40, "V1.1A", "01234567"));
    cb->clearNeedsWrite();

    struct Case {
        const char *name;
        QString description;
        QString handWritten;
        QString expected; // produces the bytes the device must hold
        qint64 offset;
        qint64 size;
        QList<qint64> engineMs, engineTotalMs, handMs;
    };
    const QString dev = emmc.path();
    const qint64 aligned = imageBytes + (1 << 20);
    const qint64 unaligned = aligned + 5;
    QList<Case> cases{
        {"image", "image-image.json",
         QString("zstd -dc '%1' | dd of=%2 bs=4M conv=fsync status=none").arg(image, dev),
         QString("zstd -dc '%1'").arg(image), 0, imageBytes, {}, {}, {}},
        {"offset", "image-offset.json",
         QString("dd if='%1' of=%2 bs=4M oflag=seek_bytes seek=%3 conv=fsync status=none").arg(blob, dev).arg(aligned),
         QString("cat '%1'").arg(blob), aligned, blobBytes, {}, {}, {}},
        {"unaligned-offset", "image-unaligned.json",
         QString("dd if='%1' of=%2 bs=4M oflag=seek_bytes seek=%3 conv=fsync status=none").arg(blob, dev).arg(unaligned),
         QString("cat '%1'").arg(blob), unaligned, blobBytes, {}, {}, {}},
    };
    if (!writeDescription(folder + "/image-image.json", QVariantMap{{"filename", "image.img.zst"}})
        || !writeDescription(folder + "/image-offset.json", QVariantMap{{"filename", "blob.bin"}, {"offset", aligned}})
        || !writeDescription(folder + "/image-unaligned.json",
                             QVariantMap{{"filename", "blob.bin"}, {"offset", unaligned}})) {
        std::fprintf(stderr, "cannot write descriptions\n");
        return 1;
    }

    for (int round = 0; round < rounds; ++round) {
        QString line;
        for (Case &c : cases) {
            // Alternating, so that a slow phase of the machine hits both.
            dropDeviceCache(dev);
            const EngineTimes engine = engineRun(cb.get(), &module, folder, c.description);
            if (engine.total < 0 || (round == 0 && !sameBytes(c.expected, dev, c.offset, c.size))) {
                std::fprintf(stderr, "engine run failed or wrote different bytes (%s)\n", c.name);
                return 1;
            }
            dropDeviceCache(dev);
            const qint64 hand = zarn::bench::timedBash(c.handWritten);
            if (hand < 0) {
                std::fprintf(stderr, "hand-written run failed (%s)\n", c.name);
                return 1;
            }
            c.engineMs << engine.untilSync;
            c.engineTotalMs << engine.total;
            c.handMs << hand;
            line += QString(" %1 %2 (%3)/%4 ms;")
                        .arg(QString::fromLatin1(c.name))
                        .arg(engine.untilSync)
                        .arg(engine.total)
                        .arg(hand);
        }
        std::printf("round %d (engine (with sync)/hand-written):%s\n", round + 1, qPrintable(line));
        std::fflush(stdout);
    }

    // Medians over alternating rounds: this machine's noise (other guests,
    // page-cache state) is large next to the difference measured; the best
    // rounds are shown beside them.
    for (const Case &c : cases)
        std::printf("%s: %.1f MiB at byte %lld; engine median %lld ms (with the final sync %lld ms), best %lld ms; "
                    "hand-written median %lld ms, best %lld ms\n",
                    c.name, double(c.size) / (1 << 20), c.offset, median(c.engineMs), median(c.engineTotalMs),
                    best(c.engineMs), median(c.handMs), best(c.handMs));
    for (const Case &c : cases)
        std::printf("ratio %s: %.3f (with the final sync: %.3f; best rounds: %.3f)\n", c.name,
                    double(median(c.engineMs)) / double(median(c.handMs)),
                    double(median(c.engineTotalMs)) / double(median(c.handMs)),
                    double(best(c.engineMs)) / double(best(c.handMs)));

    struct rusage self;
    ::getrusage(RUSAGE_SELF, &self);
    std::printf("installer peak memory (max RSS of the installing process): %ld KiB\n", self.ru_maxrss);
    return 0;
}
