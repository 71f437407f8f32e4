/*
 * Works out which extra files an image names, checks where they would be stored, and downloads
 * them one call at a time. list() gives the URL, local path and size cap that fetch() takes. Each
 * download is started with the installation number current at that moment, and its result is
 * passed on by signal only while that number is still current. setInstallation() therefore has to
 * come before the fetches of a new installation, and folderRemoved() once its folder is gone.
 */
#include "sidefiles.h"

#include "imagemapkeys.h"
#include "util.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace {

// The side-file keys, in the order they are fetched.
struct SideFileKey {
    QString key;
    bool fixedLocalName; // stored as "marketing.tar", whatever the remote name
    qint64 maxSize;
};

// Built on the first call and shared afterwards; list() walks it from front to back, so the order
// here decides the order of its result.
const QList<SideFileKey> &sideFileKeys()
{
    static const QList<SideFileKey> keys{
        {ImageKey::Marketing, true, SideFiles::MarketingMaxSize},
        {ImageKey::PrepareScript, false, SideFiles::TextMaxSize},
        {ImageKey::WrapupScript, false, SideFiles::TextMaxSize},
        {ImageKey::ErrorScript, false, SideFiles::TextMaxSize},
        {ImageKey::UBootEnv, false, SideFiles::TextMaxSize},
        {ImageKey::License, false, SideFiles::TextMaxSize},
        {ImageKey::ReleaseNotes, false, SideFiles::TextMaxSize},
    };
    return keys;
}

// Schedules an object's deletion when the scope ends.
struct ReleaseWhenDone {
    explicit ReleaseWhenDone(QObject *object)
        : object(object)
    {
    }
    // deleteLater() rather than delete, because the object is usually still inside the signal that
    // led here.
    ~ReleaseWhenDone()
    {
        if (object)
            object->deleteLater();
    }
    ReleaseWhenDone(const ReleaseWhenDone &) = delete;
    ReleaseWhenDone &operator=(const ReleaseWhenDone &) = delete;
    // Turns null if the object is destroyed while the scope still runs, so the destructor never
    // touches a dead pointer.
    QPointer<QObject> object;
};

} // namespace

// ------------------------------------------------------------------ rules

bool SideFiles::list(const QVariantMap &image, QList<File> *files, QString *refusedName,
                     confinedpath::ImageFileRefusal *refusal)
{
    const QString folder = image.value(ImageKey::Folder).toString();
    const QString baseUrl = image.value(ImageKey::BaseUrl).toString();
    // Collected apart from *files, which is assigned only at the end: a refusal leaves the
    // caller's list as it was.
    QList<File> out;
    for (const SideFileKey &k : sideFileKeys()) {
        if (!image.contains(k.key))
            continue;
        const QString name = image.value(k.key).toString();
        File f;
        f.key = k.key;
        // The base URL ends in "/"; the name follows it directly.
        f.url = baseUrl + name;
        f.maxSize = k.maxSize;
        // With a fixed local name the remote name goes into the URL only and cannot influence the
        // path, so it needs no check.
        if (k.fixedLocalName) {
            f.localFile = folder + QLatin1Char('/') + WorkPath::MarketingTarball;
        } else {
            const confinedpath::ImageFileRefusal why = confinedpath::imageFileRefusal(folder, name, &f.localFile);
            if (why != confinedpath::ImageFileRefusal::None) {
                if (refusedName)
                    *refusedName = name;
                if (refusal)
                    *refusal = why;
                return false;
            }
        }
        out << f;
    }
    *files = out;
    return true;
}

// The slash belongs to the match: "/img/marketing.tar" gets the 64 MiB cap,
// "/img/old-marketing.tar" the 16 MiB one.
qint64 SideFiles::maxSizeOf(const QString &localFile)
{
    return localFile.endsWith(QLatin1Char('/') + WorkPath::MarketingTarball) ? MarketingMaxSize : TextMaxSize;
}

QString SideFiles::text(const QString &folder, const QString &name)
{
    // A name that leaves the folder was refused before; a link on a medium
    // is followed only inside the folder.
    QString path;
    if (!confinedpath::imageFilePath(folder, name, &path))
        return QString();
    QByteArray bytes;
    QString why;
    if (!readRegularFile(path, TextMaxSize, &bytes, &why))
        qWarning().noquote() << "Text" << path << "not read:" << why;
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

// ------------------------------------------------------------------ downloads

SideFiles::SideFiles(QObject *parent)
    : QObject(parent)
{
}

// Downloads already running are not aborted. They keep their old tag, and isCurrent() drops them
// when they finish.
void SideFiles::setInstallation(int serial)
{
    m_installation = serial;
    m_folderRemoved = false;
}

void SideFiles::fetch(QNetworkAccessManager *manager, const QString &url, const QString &localFile, qint64 maxSize)
{
    auto *download = new ResourceDownload(manager, url, localFile, m_installation, nullptr, maxSize);
    download->setLimits(m_limits);
    // Passing this as the context object removes both connections when the SideFiles object is
    // destroyed, so neither lambda can run on it afterwards.
    connect(download, &ResourceDownload::completed, this, [this, download] { downloadCompleted(download); });
    connect(download, &ResourceDownload::failed, this, [this, download] { downloadFailed(download); });
}

// A null download is turned away silently, an outdated one with a warning. Callers have to return
// on false without emitting anything.
bool SideFiles::isCurrent(ResourceDownload *download, const char *what) const
{
    if (!download)
        return false;
    if (download->tag == m_installation)
        return true;
    qWarning().noquote() << what << "of installation" << download->tag << "arrived during installation"
                         << m_installation << "and is dropped:" << download->url;
    return false;
}

void SideFiles::downloadCompleted(ResourceDownload *download)
{
    // Declared before the checks so that dropped results are released too, on whichever return is
    // taken.
    const ReleaseWhenDone release(download);
    if (!isCurrent(download, "A side file"))
        return;
    // Has to come before mkpath(), which would create the folder again. No signal is emitted here,
    // so receivers that count results do not hear of this file.
    if (m_folderRemoved) {
        qDebug().noquote() << "Side file" << download->url << "not stored: installation" << m_installation
                           << "has ended and its folder is gone";
        return;
    }
    // Sub-directories of the name are made inside the folder (the name was
    // checked before the download started).
    QDir().mkpath(QFileInfo(download->fileName).path());
    // A file that arrived but could not be written is reported through arrived() with saved false,
    // not through failed().
    const bool saved = download->saveToFile() == 0;
    emit arrived(download->url, saved);
}

// Does not look at m_folderRemoved: nothing is written here, so a failure is reported even after
// the folder has gone.
void SideFiles::downloadFailed(ResourceDownload *download)
{
    const ReleaseWhenDone release(download);
    if (!isCurrent(download, "A failed side file"))
        return;
    emit failed(download->url, download->errorString, download->httpStatus);
}
