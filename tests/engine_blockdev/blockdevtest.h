#pragma once

// Shared by the block-device installation tests: a module with an eMMC made
// of loop devices ("/dev/emmc" -> mmcblk0, "/dev/emmc-boot0" ->
// mmcblk0boot0), image descriptions, tool runs and looks into the result.

#include "configblock.h"
#include "imagesource.h"
#include "installtest.h"
#include "moduleinformation.h"
#include "runprogram.h"
#include "testmain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace bdtest {

using namespace zarn::test;
using namespace enginetest;

const char kImageName[] = "Blockdev Test";

using zarn::test::runProgram;
inline QByteArray run(const QString &program, const QStringList &args, int *code = nullptr,
                      const QByteArray &input = QByteArray(), const QStringList &env = QStringList())
{
    return runProgram(program, args, code, input, env);
}

inline QByteArray sh(const QString &script, int *code = nullptr)
{
    return run(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), script}, code);
}

// The signals of one finished installation, in the order they came.
using Events = enginetest::EventList;

inline QVariantMap content(const QString &type, const QVariantMap &extra = QVariantMap())
{
    QVariantMap c{{QStringLiteral("filesystem_type"), type}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        c.insert(it.key(), it.value());
    return c;
}

inline QVariantMap rawContent(const QString &file)
{
    return content(QStringLiteral("raw"),
                   {{QStringLiteral("rawfiles"), QVariantList{QVariantMap{{QStringLiteral("filename"), file}}}}});
}

inline QVariantMap partition(int nominalMb, const QVariantMap &c, const QVariantMap &extra = QVariantMap())
{
    QVariantMap p{{QStringLiteral("partition_size_nominal"), nominalMb}};
    if (!c.isEmpty())
        p.insert(QStringLiteral("content"), c);
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        p.insert(it.key(), it.value());
    return p;
}

inline QVariantMap blockdev(const QString &name, const QVariantList &partitions, const QVariantMap &extra = QVariantMap())
{
    QVariantMap d{{QStringLiteral("name"), name}};
    if (!partitions.isEmpty())
        d.insert(QStringLiteral("partitions"), partitions);
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        d.insert(it.key(), it.value());
    return d;
}

inline QVariantMap description(const QVariantList &blockdevs)
{
    return {{QStringLiteral("config_format"), 3},
            {QStringLiteral("name"), QString::fromLatin1(kImageName)},
            {QStringLiteral("description"), QStringLiteral("block device test image")},
            {QStringLiteral("supported_product_ids"), QStringList{QStringLiteral("0040")}},
            {QStringLiteral("blockdevs"), blockdevs}};
}

inline QString prefixed(const QString &status)
{
    return QString::fromLatin1(kImageName) + QStringLiteral(": ") + status;
}

// The table as "sfdisk -d" shows it: number -> "start=…,size=…,type=…[,…]"
// without blanks and without the partitions' random UUIDs.
inline QMap<int, QString> partitionTable(const QString &device)
{
    QMap<int, QString> table;
    const QStringList lines = QString::fromUtf8(run(QStringLiteral("/usr/sbin/sfdisk"), {QStringLiteral("-d"), device}))
                                  .split(QLatin1Char('\n'));
    static const QRegularExpression line(QStringLiteral("^\\S*?(\\d+)\\s*:\\s*(.*)$"));
    for (const QString &l : lines) {
        if (!l.startsWith(device))
            continue;
        const QRegularExpressionMatch m = line.match(l);
        if (!m.hasMatch())
            continue;
        QStringList fields;
        for (QString f : m.captured(2).split(QLatin1Char(','))) {
            f = f.trimmed().remove(QLatin1Char(' '));
            if (!f.startsWith(QLatin1String("uuid=")))
                fields << f;
        }
        table.insert(m.captured(1).toInt(), fields.join(QLatin1Char(',')));
    }
    return table;
}

// "KEY=value" lines of "blkid -p -o export" for the signature on a device
// (the low-level probe, no cache).
inline QMap<QString, QString> probe(const QString &device)
{
    QMap<QString, QString> values;
    const QStringList lines = QString::fromUtf8(run(QStringLiteral("/sbin/blkid"), {QStringLiteral("-p"), QStringLiteral("-o"),
                                                                                    QStringLiteral("export"), device}))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &l : lines)
        values.insert(l.section(QLatin1Char('='), 0, 0),
                      l.section(QLatin1Char('='), 1).replace(QLatin1String("\\ "), QLatin1String(" ")));
    return values;
}

inline QString dumpe2fsValue(const QString &device, const QString &key)
{
    const QStringList lines = QString::fromUtf8(run(QStringLiteral("/sbin/dumpe2fs"), {QStringLiteral("-h"), device}))
                                  .split(QLatin1Char('\n'));
    for (const QString &l : lines)
        if (l.startsWith(key + QLatin1Char(':')))
            return l.mid(key.size() + 1).trimmed();
    return QString();
}

inline bool isMounted(const QString &mountPoint)
{
    QFile f(QStringLiteral("/proc/self/mounts"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    return f.readAll().contains(QByteArray(" ") + mountPoint.toUtf8() + " ");
}

// A file system mounted read-only for a look inside, unmounted again when
// the object goes.
class Mounted
{
public:
    explicit Mounted(const QString &device)
        : m_dir(Sandbox::instance().makeTempDir(QStringLiteral("look")))
    {
        int code = -1;
        m_output = run(QStringLiteral("/usr/bin/mount"), {QStringLiteral("-o"), QStringLiteral("ro"), device, m_dir}, &code);
        m_ok = code == 0;
    }
    ~Mounted()
    {
        if (m_ok)
            run(QStringLiteral("/usr/bin/umount"), {m_dir});
    }
    bool ok() const { return m_ok; }
    QByteArray output() const { return m_output; }
    QString path(const QString &inside = QString()) const { return m_dir + QLatin1Char('/') + inside; }

private:
    QString m_dir;
    QByteArray m_output;
    bool m_ok = false;
};

inline QByteArray readAll(const QString &path)
{
    return readFile(path);
}

// Writes through POSIX calls and flushes: what a partition node reads next
// comes from the device, not from another node's cache.
inline bool writeDevice(const QString &path, const QByteArray &data, qint64 offset = 0)
{
    return writeAt(path, offset, data);
}

// The module: a 256 MiB user area and 4 MiB boot areas (unless told
// otherwise), loop devices under their eMMC names, with the links the
// installer resolves, and a configuration block at the end of boot area 0.
class Emmc
{
public:
    static constexpr qint64 kUserSize = 256 << 20;
    static constexpr qint64 kBootSize = 4 << 20;
    // What the boot area holds before the installation.
    static constexpr char kBootFill = 0x3C;

    bool setUp(qint64 userSize = kUserSize, qint64 bootAreaSize = kBootSize)
    {
        bootSize = bootAreaSize;
        Sandbox &sb = Sandbox::instance();
        const QString dir = sb.makeTempDir(QStringLiteral("emmc"));
        user = std::make_unique<LoopDevice>(makeImageFile(dir + QStringLiteral("/user.img"), userSize));
        for (const QString &name : {QStringLiteral("boot0"), QStringLiteral("boot1")})
            if (!writeFile(dir + QLatin1Char('/') + name + QStringLiteral(".img"), QByteArray(int(bootSize), kBootFill)))
                return false;
        boot0File = dir + QStringLiteral("/boot0.img");
        boot0 = std::make_unique<LoopDevice>(boot0File);
        boot1 = std::make_unique<LoopDevice>(dir + QStringLiteral("/boot1.img"));
        if (!user->isValid() || !boot0->isValid() || !boot1->isValid())
            return false;
        makeEmmc(*user, *boot0, *boot1);
        sb.refreshPartitions();
        folder = sb.makeTempDir(QStringLiteral("image"));
        // The block at the end of boot area 0, as the installer found it
        // there at start-up.
        configBlock.reset(ConfigBlock::createUserConfigBlock(40, QStringLiteral("V1.1A"), QStringLiteral("01234567")));
        module = std::make_unique<ModuleInformation>(QStringLiteral("i.MX8MM"), QList<quint16>{}, STORAGE_EMMC, true, true);
        if (module->configBlockPartition() != QLatin1String("mmcblk0boot0")
            || !module->writeConfigBlock(configBlock.get()))
            return false;
        boot0Before = readDevice(boot0->path(), bootSize);
        const QByteArray stored = configBlock->storedBytes();
        return boot0Before.size() == bootSize && boot0Before.mid(int(bootSize) - 512, stored.size()) == stored;
    }

    void tearDown()
    {
        if (isMounted(QStringLiteral("/run/media/tmp")))
            run(QStringLiteral("/usr/bin/umount"), {QStringLiteral("/run/media/tmp")});
        module.reset();
        configBlock.reset();
        user.reset();
        boot0.reset();
        boot1.reset();
    }

    bool put(const QString &name, const QByteArray &data, const QString &dir = QString()) const
    {
        const QString path = (dir.isEmpty() ? folder : dir) + QLatin1Char('/') + name;
        QDir().mkpath(QFileInfo(path).path());
        return writeFile(path, data);
    }

    // Installs the description from the image folder (or, with a base URL,
    // from that server) and returns every signal the writer emitted.
    // atError runs in the writer's thread when it reports an error.
    Events install(const QVariantMap &desc, const QString &baseUrl = QString(),
                   const std::function<void()> &atError = std::function<void()>())
    {
        SignalLog events;
        if (!writeJson(folder + QStringLiteral("/image.json"), desc))
            return Events();
        MultiImageWriteThread writer(configBlock.get(), module.get());
        writer.setImage(folder, QStringLiteral("image.json"), baseUrl, baseUrl.isEmpty() ? SOURCE_USB : SOURCE_NETWORK);
        if (atError)
            QObject::connect(&writer, &MultiImageWriteThread::error, atError);
        runWriter(&writer, &events);
        return Events(events.events());
    }

    std::unique_ptr<LoopDevice> user;
    std::unique_ptr<LoopDevice> boot0;
    std::unique_ptr<LoopDevice> boot1;
    std::unique_ptr<ConfigBlock> configBlock;
    std::unique_ptr<ModuleInformation> module;
    QString folder;
    qint64 bootSize = kBootSize;
    // The file behind boot area 0: what the device holds, whatever a node
    // of it has cached.
    QString boot0File;
    // Boot area 0 before the installation: kBootFill, and the block in its
    // last 512 bytes.
    QByteArray boot0Before;
};

// One installation's end: exactly one error with this beginning and no
// completed, or completed and no error.
inline bool endedWithOneError(const Events &events, QString *error)
{
    const QStringList errors = events.texts(QStringLiteral("error"));
    if (errors.size() != 1 || !events.of(QStringLiteral("completed")).isEmpty())
        return false;
    if (events.events().last().kind != QLatin1String("error"))
        return false;
    *error = errors.first();
    return true;
}

} // namespace bdtest
