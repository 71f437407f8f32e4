#pragma once

#include <QMutex>
#include <QWaitCondition>

// A lock that no thread owns: taken by a successful mount, given back by the
// matching unmount in whichever thread that runs. A QMutex may only be
// unlocked by the thread that locked it, and only once; this token may be
// released by anyone, and releasing it when free changes nothing.
class MountToken
{
public:
    MountToken() = default;
    MountToken(const MountToken &) = delete;
    MountToken &operator=(const MountToken &) = delete;

    // Takes the token, waiting at most timeoutMs; true when taken.
    bool tryAcquire(int timeoutMs);
    // Gives it back; any thread, any number of times.
    void release();
    // The holder is known to be gone: the caller holds it from now on,
    // whether or not it was taken.
    void takeOver();
    bool isTaken() const;

private:
    mutable QMutex m_mutex;
    QWaitCondition m_released;
    bool m_taken = false;
};
