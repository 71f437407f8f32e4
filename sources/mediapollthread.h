#pragma once

#include "imagelist.h"
#include "mounttoken.h"
#include "processrunner.h"

#include <QFileInfo>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QThread>
#include <QVariantMap>
#include <QWaitCondition>

#include <atomic>

class ModuleInformation;

// Finds images on USB sticks and SD cards: each new device with a file
// system is mounted read-only, without devices and set-user-ID programs, at
// the media mount point (WorkPath::MediaMountPoint), its "zarn_config.json"
// and "image*.json" files are read, and it is unmounted again.
class MediaPollThread : public QThread
{
    Q_OBJECT
public:
    // Bounds on what a medium can make the poller read.
    static constexpr qint64 MaxFileSize = ImageList::MaxFileSize;
    static constexpr int MaxImageFiles = 1000;
    static constexpr int MaxImageListUrls = 1000;
    // All descriptions and icons of one medium together, as they are all
    // kept in RAM. A cap of its own: what one medium may add to the
    // catalogue's memory, not the size of any one file.
    static constexpr qint64 MaxTotalSize = 16 * 1024 * 1024;
    // Time-outs of the external programs.
    static constexpr int MountTimeoutMs = ToolTimeout::Standard;
    // How long mount() waits for a mount point that stays in use before it
    // gives up: it may run with the poll mutex held.
    static constexpr int MountWaitLimitMs = 10000;

    explicit MediaPollThread(ModuleInformation *moduleInformation, QObject *parent = nullptr);
    // Stops the loop and waits for it to end.
    ~MediaPollThread() override;

    QMutex pollMutex;
    ModuleInformation *moduleInformation;
    QSet<QString> previousScan;
    QSet<QString> currentScan;
    MountToken mountMutex;

    void pollMedia();
    void scanRemovableDevices(const QString &nameFilter);
    void scanSdCards();
    void checkBlockdev(int source, const QString &name);
    bool mount(const QString &device);
    bool unmount();
    // Whether "/proc/mounts" lists path as a mount point.
    static bool isMounted(const QString &path);
    void readZarnConfig(const QString &mountPoint);
    QList<QVariantMap> readImagesFromMedia(const QString &mountPoint, const QString &device, int source);
    QList<QFileInfo> findImageJsonFiles(const QString &directory, int depth);

    // Asks the loop to end after the current step; wakes it from a pause.
    void stop();

    // The mount point field of one "/proc/mounts" line, escapes decoded.
    static QString mountPointOfLine(const QByteArray &line);

signals:
    void firstScanFinished();
    void finished();
    void errorMounting(QString blockdev);
    void removedBlockdev(QString blockdev);
    void newImageUrl(QString url);
    void newImagesToAdd(QListVariantMap images);
    void disableFeed(QString feedname);

protected:
    void run() override;

private:
    bool stopRequested() const;
    // False when stopped before the time was up.
    bool pause(int msecs);
    void collectImageJsonFiles(const QString &directory, int depth, QList<QFileInfo> &found);

    std::atomic<bool> stopping{false};
    QMutex pauseMutex;
    QWaitCondition pauseCondition;
};
