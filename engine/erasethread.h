#pragma once

#include "processrunner.h"

#include <QString>
#include <QStringList>
#include <QThread>

// What the two erase threads share: the module's internal devices wiped in
// order, the first failure reported and the rest left alone, and always
// their own finished() as the very last action of run().
class EraseThread : public QThread
{
    Q_OBJECT
public:
    ~EraseThread() override;

signals:
    // Our own, hiding the thread's: a receiver always gets it, after
    // error() when a device failed.
    void finished();
    void error(QString err);

protected:
    explicit EraseThread(const QStringList &devices);
    void run() final;
    // Wipes one device ("/dev/" + kernel name); false after error().
    virtual bool wipeDevice(const QString &path) = 0;
    // Emits error() with the sentence and why the tool failed; false.
    bool reportFailure(const QString &sentence, const ProcessResult &result);

    QStringList devices;
};
