#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

// Erases the module's internal MTD devices, in order, stopping at the
// first one that fails.
class MtdEraseThread : public QThread
{
    Q_OBJECT
public:
    explicit MtdEraseThread(const QStringList &devices);
    ~MtdEraseThread() override;

    bool eraseDevice(const QString &device);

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
