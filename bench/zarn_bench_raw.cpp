// Raw-write benchmark driver: installs raw content through the real engine
// onto a loop device inside the test sandbox, and writes the same data with
// the best hand-written pipelines, in turns, many rounds. Started by
// bench/run-raw.sh, which prepares the data and holds each group of rounds
// to its CPUs.
//
//   zarn_bench_raw WORKDIR IMAGE_BYTES XZ_BYTES CASES ROUNDS
//
// WORKDIR/image holds "image.img.zst" (IMAGE_BYTES once decompressed),
// "blob.bin" (written behind the image, at a 4 KiB-aligned offset and at an
// unaligned one) and "image.img.xz" (XZ_BYTES once decompressed, several xz
// blocks). CASES chooses among "image", "offsets", "writer" and "xz".
//
// Each round runs the variants of a case (the engine, then its hand-written
// equivalents) one after the other, in an order that turns every round, and
// gives one ratio per pair: a slow phase of this shared machine then slows
// both sides of the ratio it falls into. Printed are the median ratio with
// its quartiles and extremes, for wall time and for CPU time (user + system
// of the installing process and of every process of the pipeline, from
// rusage), and the engine's row tells how much of its CPU time the installing
// process spent itself. Wall time is what a user waits for; CPU time is what
// the engine controls, and what a module with slower cores pays.

#include "benchengine.h"
#include "sandbox.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QVariantMap>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <memory>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace zarn::test;
using zarn::bench::EngineCost;
using zarn::bench::engineRun;
using zarn::bench::Variant;

namespace {

// The two ways dd can write a raw image onto the device. The engine uses
// the direct one (see rawDdWriterStage); the "writer" row measures both.
const char kDirectWriter[] = "bs=4M iflag=fullblock oflag=direct conv=fsync status=none";
const char kBufferedWriter[] = "bs=4M iflag=fullblock conv=fsync status=none";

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

// Every run starts with the device's page cache empty, as an installation
// on a freshly started module does: pages a buffered run left behind would
// otherwise be charged to the direct writes of the next one. Nothing is
// discarded (the descriptions ask for no erase): every run overwrites
// blocks the warm-up round already wrote, so none of them pays for the
// tmpfs under the loop device allocating memory.
bool dropDeviceCache(const QString &device)
{
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::ioctl(fd, BLKFLSBUF, 0) == 0;
    ::close(fd);
    return ok;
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

// One row of the result: the first variant against each of the others.
struct Case {
    QString name;
    QString expected; // a pipeline producing the bytes the device must hold
    qint64 offset, size;
    QList<Variant> variants;
};

QString ms(double v)
{
    return QString::number(v, 'f', 0);
}

// Runs every variant of the case once. Round 0 is a warm-up that also
// checks the bytes on the device after each variant; its costs are not kept.
bool runRound(Case &c, int round, const QString &device, QString *line)
{
    const bool ok = zarn::bench::runVariants(
        c.name, c.variants, round,
        [&](const Variant &) {
            if (dropDeviceCache(device))
                return true;
            std::fprintf(stderr, "cannot prepare %s\n", qPrintable(device));
            return false;
        },
        [&](const Variant &v, const EngineCost &) {
            if (round > 0 || sameBytes(c.expected, device, c.offset, c.size))
                return true;
            std::fprintf(stderr, "%s: %s wrote different bytes\n", qPrintable(c.name), qPrintable(v.name));
            return false;
        });
    if (!ok)
        return false;
    if (round > 0) {
        *line += QStringLiteral(" %1").arg(c.name);
        for (const Variant &v : c.variants)
            *line += QStringLiteral(" %1/%2").arg(ms(v.wall.last().wallMs), ms(v.wall.last().cpuMs));
        *line += QLatin1Char(';');
    }
    return true;
}

void report(const Case &c)
{
    std::printf("%s: %.1f MiB at byte %lld\n", qPrintable(c.name), double(c.size) / (1 << 20), c.offset);
    for (const Variant &v : c.variants)
        zarn::bench::printVariant(v);
    for (int k = 1; k < c.variants.size(); ++k)
        zarn::bench::printRatios(c.name, c.variants.first(), c.variants.at(k));
}

} // namespace

int main(int argc, char **argv)
{
    enterSandbox(argc, argv);
    QCoreApplication app(argc, argv);
    zarn::bench::installQuietMessageHandler();
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s WORKDIR IMAGE_BYTES XZ_BYTES CASES ROUNDS\n"
                             "  CASES: a comma-separated choice of image, offsets, writer, xz\n",
                     argv[0]);
        return 2;
    }
    const QString work = QString::fromLocal8Bit(argv[1]);
    const qint64 imageBytes = QByteArray(argv[2]).toLongLong();
    const qint64 xzBytes = QByteArray(argv[3]).toLongLong();
    const QStringList chosen = QString::fromLocal8Bit(argv[4]).split(QLatin1Char(','));
    const int rounds = qMax(1, QByteArray(argv[5]).toInt());
    const QString folder = work + "/image";
    const QString image = folder + "/image.img.zst";
    const QString xzImage = folder + "/image.img.xz";
    const QString blob = folder + "/blob.bin";
    const qint64 blobBytes = QFileInfo(blob).size();

    Sandbox &sb = Sandbox::instance();
    // The device's backing file lives in memory (the sandbox's scratch
    // space is a tmpfs): the comparison is about the pipeline, not about the
    // disk under this machine, which other guests share.
    const qint64 deviceBytes = qMax(imageBytes, xzBytes) + (64 << 20);
    const QString backing = makeImageFile(sb.makeTempDir("bench") + "/emmc.img", deviceBytes);
    LoopDevice emmc(backing);
    emmc.addAlias("mmcblk0");
    sb.makeSymlink("mmcblk0", "/dev/emmc");
    ModuleInformation module("i.MX8MM", {}, STORAGE_EMMC, true, true);
    std::unique_ptr<ConfigBlock> cb(ConfigBlock::createUserConfigBlock(40, "V1.1A", "01234567"));
    cb->clearNeedsWrite();

    const QString dev = emmc.path();
    const qint64 aligned = imageBytes + (1 << 20);
    const qint64 unaligned = aligned + 5;
    if (!writeDescription(folder + "/image-image.json", QVariantMap{{"filename", "image.img.zst"}})
        || !writeDescription(folder + "/image-xz.json", QVariantMap{{"filename", "image.img.xz"}})
        || !writeDescription(folder + "/image-offset.json", QVariantMap{{"filename", "blob.bin"}, {"offset", aligned}})
        || !writeDescription(folder + "/image-unaligned.json",
                             QVariantMap{{"filename", "blob.bin"}, {"offset", unaligned}})) {
        std::fprintf(stderr, "cannot write descriptions\n");
        return 1;
    }

    const auto engine = [&](const QString &description) {
        return Variant{QStringLiteral("engine"),
                       [&, description] { return engineRun(cb.get(), &module, folder, description); }, true, {}, {}};
    };
    const auto byHand = zarn::bench::handWritten;
    const QString direct = QString::fromLatin1(kDirectWriter);
    const QString buffered = QString::fromLatin1(kBufferedWriter);
    const auto dd = [&](const QString &flags) { return QStringLiteral(" | dd of=%1 %2").arg(dev, flags); };
    const QString zstdIn = QString("zstd -dc < '%1'").arg(image);
    // The engine's own progress stage, as a hand-written pipeline would
    // carry it to show progress: the engine's ratio against this one is
    // what its machinery costs beyond the stages it runs.
    const QString counted = QStringLiteral(" | pv -b -n 2>/dev/null");

    QList<Case> cases;
    if (chosen.contains("image"))
        cases << Case{"image", zstdIn, 0, imageBytes,
                      {engine("image-image.json"), byHand("zstd -dc | dd", zstdIn + dd(direct)),
                       byHand("zstd -dc | pv | dd", zstdIn + counted + dd(direct))}};
    if (chosen.contains("offsets")) {
        const QString blobOut = QString("cat '%1'").arg(blob);
        cases << Case{"offset", blobOut, aligned, blobBytes,
                      {engine("image-offset.json"),
                       byHand("dd at the offset",
                              QString("dd if='%1' of=%2 bs=4M iflag=fullblock oflag=direct,seek_bytes seek=%3 "
                                      "conv=fsync status=none")
                                  .arg(blob, dev)
                                  .arg(aligned))}};
        cases << Case{"unaligned-offset", blobOut, unaligned, blobBytes,
                      {engine("image-unaligned.json"),
                       byHand("dd at the offset", QString("dd if='%1' of=%2 bs=4M oflag=seek_bytes seek=%3 conv=fsync "
                                                          "status=none")
                                                      .arg(blob, dev)
                                                      .arg(unaligned))}};
    }
    // How dd should write: the engine's choice rests on this row.
    if (chosen.contains("writer"))
        cases << Case{"writer", zstdIn, 0, imageBytes,
                      {byHand("buffered, conv=fsync", zstdIn + dd(buffered)),
                       byHand("direct, oflag=direct", zstdIn + dd(direct))}};
    if (chosen.contains("xz")) {
        const QString xzIn = QString("xz -dc < '%1'").arg(xzImage);
        const QString xzAllCores = QString("xz -T0 -dc < '%1'").arg(xzImage);
        cases << Case{"xz", xzIn, 0, xzBytes,
                      {engine("image-xz.json"), byHand("xz -T0 -dc | dd", xzAllCores + dd(direct)),
                       byHand("xz -dc | dd (one thread)", xzIn + dd(direct))}};
    }

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int cpuCount = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    std::printf("%d rounds on %d CPU%s; per round and variant: wall/CPU ms\n", rounds, cpuCount,
                cpuCount == 1 ? "" : "s");
    for (int round = 0; round <= rounds; ++round) {
        QString line;
        for (Case &c : cases)
            if (!runRound(c, round, dev, &line))
                return 1;
        if (round > 0)
            std::printf("round %d:%s\n", round, qPrintable(line));
        std::fflush(stdout);
    }

    std::printf("\nmedians over the rounds, with quartiles (IQR) and extremes (range); each ratio is taken per "
                "round\n");
    for (const Case &c : cases)
        report(c);

    struct rusage self;
    ::getrusage(RUSAGE_SELF, &self);
    std::printf("installer peak memory (max RSS of the installing process): %ld KiB\n", self.ru_maxrss);
    return 0;
}
