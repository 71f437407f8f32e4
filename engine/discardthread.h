#pragma once

#include "erasethread.h"

// Discards the module's internal block devices (the eMMC user area and both
// boot areas), in order, stopping at the first one that fails.
class DiscardThread : public EraseThread
{
    Q_OBJECT
public:
    explicit DiscardThread(const QStringList &devices);
    ~DiscardThread() override;

    bool discardDevice(const QString &device, quint64 offset, quint64 length);

protected:
    bool wipeDevice(const QString &path) override;
};
