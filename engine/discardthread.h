#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

// Discards the module's internal block devices (the eMMC user area and both
// boot areas), in order, stopping at the first one that fails.
class DiscardThread : public QThread
{
    Q_OBJECT
public:
    explicit DiscardThread(const QStringList &devices);
    ~DiscardThread() override;

    bool discardDevice(const QString &device, quint64 offset, quint64 length);

signals:
    // Our own, emitted as the very last action of run(): a receiver always
    // gets it, after error() when a device failed.
    void finished();
    void error(QString err);

protected:
    void run() override;

private:
    QStringList devices;
};
