#pragma once

#include <QString>

// Who is using the module's internal flash. An installation (from the start
// of its preparation to the end of its clean-up), an erase (from its
// confirmation to the end of its thread) and the USB mass storage (while a
// host may write the eMMC) exclude each other: each takes the guard first,
// and a request that finds it taken is refused. GUI thread only.
class FlashGuard
{
public:
    enum Holder { None, Installation, Erase, MassStorage };

    // Takes the guard for holder. When something holds it already (holder
    // itself included), nothing changes, a line naming the refused request
    // and the holder is logged, and the result is false.
    bool tryTake(Holder holder, const QString &request);
    // Gives the guard back when holder holds it; any other call changes
    // nothing, so every way out may call it.
    void release(Holder holder);

    Holder holder() const { return m_holder; }
    bool isBusy() const { return m_holder != None; }
    static QString describe(Holder holder);

private:
    Holder m_holder = None;
};
