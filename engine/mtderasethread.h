#pragma once

#include "erasethread.h"

// Erases the module's internal MTD devices, in order, stopping at the
// first one that fails.
class MtdEraseThread : public EraseThread
{
    Q_OBJECT
public:
    explicit MtdEraseThread(const QStringList &devices);
    ~MtdEraseThread() override;

    bool eraseDevice(const QString &device);

protected:
    bool wipeDevice(const QString &path) override;
};
