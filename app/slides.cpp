#include "slides.h"

#include "imagemapkeys.h"
#include "processrunner.h"
#include "util.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <sys/statvfs.h>

namespace slides {

namespace {

// The directory of the tarball that holds the slides the slideshow shows.
const QString kSlidesDirName = QStringLiteral("slides_vga");

// Whatever stands at the marketing directory goes, and it is made anew,
// empty.
void remakeMarketingDirectory()
{
    // Without the trailing "/", a link in its place is seen as a link.
    const QString marketing = QDir::cleanPath(WorkPath::MarketingDir);
    const QFileInfo current(marketing);
    if (current.exists() && !current.isDir() && !current.isSymLink())
        QFile::remove(marketing);
    else
        removeDirRecursively(marketing); // a link goes as a link, never followed
    QDir().mkpath(marketing);
}

} // namespace

QStringList prepare(const QVariantMap &image, bool removeTarball)
{
    const QString folder = image.value(ImageKey::Folder).toString();
    if (!marketingDirectoryFree(folder)) {
        qWarning().noquote() << "The image folder" << folder << "overlaps" << WorkPath::MarketingDir
                             << "- no slides for this installation";
        return QStringList();
    }
    remakeMarketingDirectory();
    const QString tarball = folder + QLatin1Char('/') + WorkPath::MarketingTarball;
    if (image.contains(ImageKey::Marketing) && QFileInfo(tarball).isFile()) {
        unpack(tarball, WorkPath::MarketingDir);
        if (removeTarball)
            QFile::remove(tarball);
    }
    // The marketing directory ends in "/": two slashes in a row, as the
    // slideshow has always been given it.
    const QString slides = WorkPath::MarketingDir + QLatin1Char('/') + kSlidesDirName;
    if (QFileInfo(slides).isDir())
        return QStringList{slides};
    return QStringList();
}

bool marketingDirectoryFree(const QString &imageFolder)
{
    const QString marketing = QDir::cleanPath(WorkPath::MarketingDir);
    const QString folder = QDir::cleanPath(imageFolder);
    if (folder.isEmpty())
        return true;
    const auto within = [](const QString &inner, const QString &outer) {
        return inner == outer || inner.startsWith(outer == QLatin1String("/") ? outer : outer + QLatin1Char('/'));
    };
    return !within(folder, marketing) && !within(marketing, folder);
}

bool isSafeArchiveMember(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral(".."));
}

bool listedMember(const QByteArray &line, qint64 *size, QString *why)
{
    // "-rw-r--r-- 0/0  1234 2024-01-31 12:00 slides_vga/a.png": type and
    // modes, owner, size, date, time, the name as tar quoted it. A line of
    // any other shape (a device's "major,minor", a date tar could not
    // print) is not taken apart by guessing.
    static const QRegularExpression re(QStringLiteral(
        "^(\\S)\\S*\\s+\\d+/\\d+\\s+(\\d+)\\s+\\d{4,}-\\d\\d-\\d\\d\\s+\\d\\d:\\d\\d(?::\\d\\d)?\\s(.+)$"));
    const QString text = QString::fromUtf8(line);
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch()) {
        *why = QStringLiteral("cannot be read: %1").arg(text);
        return false;
    }
    const QString type = m.captured(1);
    const QString name = m.captured(3);
    if (type != QLatin1String("-") && type != QLatin1String("d")) {
        *why = QStringLiteral("member %1 is not a regular file or a directory").arg(name);
        return false;
    }
    if (!isSafeArchiveMember(name)) {
        *why = QStringLiteral("member %1 would be written outside the slides").arg(name);
        return false;
    }
    bool ok = false;
    *size = m.captured(2).toLongLong(&ok);
    if (!ok) {
        *why = QStringLiteral("member %1 has no size that can be read").arg(name);
        return false;
    }
    return true;
}

bool unpack(const QString &tarball, const QString &directory, int timeoutMs)
{
    // What may be unpacked: the cap, or less when the RAM disk has less
    // free. Every member takes whole blocks, and one more for its inode, so
    // a flood of empty files counts too.
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(directory).constData(), &fs) != 0) {
        qWarning().noquote() << "Slides not unpacked: no free space known for" << directory;
        return false;
    }
    const qint64 block = qMax<qint64>(512, qint64(fs.f_frsize));
    const qint64 freeBytes = qint64(fs.f_bavail) * qint64(fs.f_frsize);
    const qint64 limit = qMin(MaxUnpackedSize, freeBytes);

    ProcessSpec tarSpec;
    tarSpec.program = QStringLiteral("tar");
    tarSpec.timeoutMs = timeoutMs;
    tarSpec.replaceEnvironment = true;
    tarSpec.environment = QProcessEnvironment::systemEnvironment();
    tarSpec.environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));

    // The members first, read as tar lists them: the listing of an archive
    // that is refused ends there, without reading the rest of it.
    ProcessSpec list = tarSpec;
    list.arguments = QStringList{QStringLiteral("--list"),          QStringLiteral("--verbose"),
                                 QStringLiteral("--numeric-owner"), QStringLiteral("--absolute-names"),
                                 QStringLiteral("--quoting-style=escape"), QStringLiteral("--file"),
                                 tarball};
    list.mergeChannels = false;
    QByteArray pending;
    qint64 total = 0;
    QString refusal;
    const auto takeLine = [&](const QByteArray &line) {
        if (line.isEmpty())
            return true;
        qint64 size = 0;
        if (!listedMember(line, &size, &refusal))
            return false;
        total += ((size + block - 1) / block + 1) * block;
        if (total > limit) {
            refusal = QStringLiteral("it unpacks to more than %1 bytes (at most %2 may be unpacked, %3 are free)")
                          .arg(limit)
                          .arg(MaxUnpackedSize)
                          .arg(freeBytes);
            return false;
        }
        return true;
    };
    list.onOutput = [&](const QByteArray &piece) {
        pending += piece;
        int start = 0;
        for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n', start)) {
            if (!takeLine(pending.mid(start, end - start)))
                return false;
            start = end + 1;
        }
        pending.remove(0, start);
        // A line longer than any tar writes for a sane name.
        if (pending.size() > 64 * 1024) {
            refusal = QStringLiteral("a listing line is longer than 64 KiB");
            return false;
        }
        return true;
    };
    const ProcessResult names = runProcess(list);
    if (refusal.isEmpty() && names.succeeded())
        takeLine(pending);
    if (!refusal.isEmpty()) {
        qWarning().noquote() << "Slides tarball" << tarball << "refused:" << refusal;
        return false;
    }
    if (!names.succeeded()) {
        qWarning().noquote() << failureText(QStringLiteral("Cannot read the slides tarball ") + tarball, names);
        return false;
    }

    ProcessSpec extract = tarSpec;
    extract.arguments = QStringList{QStringLiteral("--extract"),
                                    QStringLiteral("--file"),
                                    tarball,
                                    QStringLiteral("--directory"),
                                    directory,
                                    QStringLiteral("--no-same-owner"),
                                    QStringLiteral("--no-same-permissions")};
    extract.discardStdout = true;
    const ProcessResult r = runProcess(extract);
    // What could be unpacked is shown; the rest is only logged.
    if (!r.succeeded())
        qWarning().noquote() << failureText(QStringLiteral("Unpacking the slides failed"), r);
    return r.succeeded();
}

} // namespace slides
