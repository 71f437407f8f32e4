/*
 * Gathers small file and device helpers: whole-file reads and writes, a named pipe, path
 * splitting, tree removal, and access to /proc/mtd, /sys/block and sysfs GPIOs. The free functions
 * keep no state between calls. GpioInput works through readFileContents() and writeFileContents(),
 * while MtdNameDeviceTranslator fills its map once in the constructor and answers lookups from it
 * afterwards. Failures show as a false, empty or -1 result, and the void helpers simply return.
 */
#include "util.h"

#include "buildsettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

QByteArray readFileContents(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    // sysfs and procfs files report a size of 4096 or 0: read until EOF.
    return f.readAll();
}

bool readRegularFile(const QString &path, qint64 maxBytes, QByteArray *data, QString *why)
{
    auto fail = [why](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    // Cleared first, so no stale bytes remain after a failure. data must not be null; why may be.
    data->clear();
    // A QByteArray holds at most that.
    maxBytes = qMin<qint64>(maxBytes, std::numeric_limits<int>::max() - 1);
    // Non-blocking: opening a FIFO for reading would wait for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return fail(QString::fromLocal8Bit(strerror(errno)));
    struct stat st;
    // The open descriptor is checked, not the path, so the test holds for the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("not a regular file"));
    }
    if (st.st_size > maxBytes) {
        ::close(fd);
        return fail(QStringLiteral("larger than %1 bytes").arg(maxBytes));
    }
    // The file may grow while it is read: one byte more than allowed tells.
    QByteArray bytes(int(st.st_size) + 1, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        // A full buffer does not mean end of file. An unchanged 10-byte file gets 11 bytes of
        // room, so the second read can return 0 without any growth.
        if (total == bytes.size()) {
            if (total > maxBytes)
                break;
            // Doubles from at least 4096 but stops at maxBytes + 1, which the clamp above keeps
            // within int. With a limit of 5000, a file reporting size 0 goes through buffers of 1,
            // 4096 and 5001 bytes.
            bytes.resize(int(qMin<qint64>(maxBytes + 1, qMax<qint64>(total * 2, 4096))));
        }
        const ssize_t n = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Taken before close(), which may overwrite errno.
            const QString reason = QString::fromLocal8Bit(strerror(errno));
            ::close(fd);
            return fail(reason);
        }
        if (n == 0)
            break;
        total += n;
    }
    ::close(fd);
    if (total > maxBytes)
        return fail(QStringLiteral("larger than %1 bytes").arg(maxBytes));
    bytes.truncate(int(total));
    *data = bytes;
    return true;
}

void writeFileContents(const QString &path, const QByteArray &contents)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    f.write(contents);
}

bool createFifo(const QString &path)
{
    return ::mkfifo(path.toLocal8Bit().constData(), 0644) == 0;
}

void writeToFifo(const QString &path, const QByteArray &data)
{
    // With O_NONBLOCK, opening a FIFO for writing fails at once when it has no reader, instead of
    // waiting for one.
    const int fd = ::open(path.toUtf8().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t r = ::write(fd, data.constData(), size_t(data.size()));
    (void)r;
    ::close(fd);
}

QString pathDirectory(const QString &path)
{
    // The trailing slash is kept: "/mnt/a.img" gives "/mnt/".
    const int i = path.lastIndexOf(QLatin1Char('/'));
    if (i < 0)
        return QString();
    return path.left(i + 1);
}

QString lastDirectoryName(const QString &path)
{
    int i = path.lastIndexOf(QLatin1Char('/'));
    if (i < 0)
        return QString();
    // Steps over a run of slashes: "/mnt/usb//a.img" leaves the parent "/mnt/usb" and so gives
    // "usb". For "/a.img" nothing is left and the result is empty.
    while (i >= 0 && path.at(i) == QLatin1Char('/'))
        --i;
    const QString parent = path.left(i + 1);
    const int j = parent.lastIndexOf(QLatin1Char('/'));
    return j < 0 ? parent : parent.mid(j + 1);
}

QString pathFileName(const QString &path)
{
    const int i = path.lastIndexOf(QLatin1Char('/'));
    if (i < 0)
        return path;
    return path.mid(i + 1);
}

QString installerVersion()
{
    return QStringLiteral(ZARN_VERSION);
}

QString versionString()
{
    return QCoreApplication::translate("util", "Kelvane Flashcraft %1 (g%2) - Built: %3")
        .arg(installerVersion(), QStringLiteral(ZARN_GIT_REVISION), QStringLiteral(__DATE__));
}

bool removeDirRecursively(const QString &path)
{
    // A link given as the tree itself is removed as a link: its target is
    // somebody else's directory.
    if (QFileInfo(path).isSymLink())
        return ::unlink(QFile::encodeName(path).constData()) == 0;
    QDir dir(path);
    // A missing directory counts as removed, so repeating the call succeeds.
    if (!dir.exists())
        return true;
    // QDir::NoSymLinks is not used: links must be listed so they are removed,
    // they are just never descended into.
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::DirsFirst);
    for (const QFileInfo &fi : entries) {
        bool ok;
        // isDir() follows links, so a link to a directory needs the second test to end up in
        // unlink().
        if (fi.isDir() && !fi.isSymLink())
            ok = removeDirRecursively(fi.absoluteFilePath());
        else
            ok = ::unlink(QFile::encodeName(fi.absoluteFilePath()).constData()) == 0;
        // Stops at the first failure; entries already removed stay removed.
        if (!ok)
            return false;
    }
    return dir.rmdir(dir.absolutePath());
}

void clearForceReadOnly(const QString &blockDevName)
{
    QFile f(QStringLiteral("/sys/block/") + blockDevName + QStringLiteral("/force_ro"));
    if (!f.open(QIODevice::WriteOnly))
        return;
    f.write("0");
}

QString resolveDeviceLink(const QString &name)
{
    const QString link = QStringLiteral("/dev/") + name;
    const QFileInfo fi(link);
    // For a link to /dev/mmcblk0p2 the result is "mmcblk0p2".
    if (!fi.isSymLink())
        return name;
    // symLinkTarget() is absolute (a relative target is resolved against
    // /dev); drop the leading "/dev/".
    return fi.symLinkTarget().mid(5);
}

MtdNameDeviceTranslator::MtdNameDeviceTranslator(QObject *parent)
    : QObject(parent)
{
    QFile f(QStringLiteral("/proc/mtd"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "Failed to read MTD device list!";
        return;
    }
    QTextStream in(&f);
    QString line;
    while (in.readLineInto(&line)) {
        const auto entry = parseLine(line);
        // If two partitions share a name, the later line replaces the earlier one.
        if (!entry.first.isEmpty())
            m_map.insert(entry.first, entry.second);
    }
}

MtdNameDeviceTranslator::~MtdNameDeviceTranslator() = default;

QPair<QString, QString> MtdNameDeviceTranslator::parseLine(const QString &line)
{
    // mtd3: 00800000 00020000 "rootfs data"
    // The name is taken between the double quotes: partition names may hold
    // blanks, which a split at blanks would cut apart.
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return {};
    const QString device = line.left(colon).trimmed();
    // Drops the header line, whose first column is "dev:".
    if (!device.startsWith(QLatin1String("mtd")))
        return {};
    const QString rest = line.mid(colon + 1);
    const int open = rest.indexOf(QLatin1Char('"'));
    // Searching from the end keeps quotes inside a name as part of it.
    const int close = rest.lastIndexOf(QLatin1Char('"'));
    if (open < 0 || close <= open)
        return {};
    // Size and erase size must both precede the name. The sample line yields ("rootfs data",
    // "mtd3").
    const QStringList fields = rest.left(open).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() < 2)
        return {};
    return {rest.mid(open + 1, close - open - 1), device};
}

QString MtdNameDeviceTranslator::translate(const QString &partitionName) const
{
    return m_map.value(partitionName);
}

GpioInput::GpioInput(int gpio)
    : m_gpio(gpio)
    , m_gpioText(QByteArray::number(gpio))
{
    // Export comes first: the kernel creates the gpio directory holding "direction" only then.
    writeFileContents(QStringLiteral("/sys/class/gpio/export"), m_gpioText + '\n');
    writeFileContents(QStringLiteral("/sys/class/gpio/gpio%1/direction").arg(m_gpio), "in\n");
}

GpioInput::~GpioInput()
{
    writeFileContents(QStringLiteral("/sys/class/gpio/unexport"), m_gpioText + '\n');
}

int GpioInput::value() const
{
    bool ok = false;
    // The file is read anew on each call. "1\n" becomes 1; a failed read gives empty text, which
    // does not parse and ends as -1.
    int v = readFileContents(QStringLiteral("/sys/class/gpio/gpio%1/value").arg(m_gpio)).trimmed().toInt(&ok, 10);
    if (!ok)
        v = -1;
    qDebug() << "gpio" << m_gpio << "value" << v;
    return v;
}
