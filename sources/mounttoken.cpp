/*
 * A flag guarded by a mutex: waiters in tryAcquire() sleep with that mutex released, until
 * release() wakes one of them or their deadline passes.
 */
#include "mounttoken.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

bool MountToken::tryAcquire(int timeoutMs)
{
    QMutexLocker lock(&m_mutex);
    QDeadlineTimer deadline(timeoutMs);
    // Tested again after each wake-up: another thread may have taken the token first.
    while (m_taken) {
        if (deadline.hasExpired())
            return false;
        m_released.wait(&m_mutex, deadline);
    }
    m_taken = true;
    return true;
}

void MountToken::release()
{
    QMutexLocker lock(&m_mutex);
    m_taken = false;
    m_released.wakeOne();
}

void MountToken::takeOver()
{
    QMutexLocker lock(&m_mutex);
    m_taken = true;
}

bool MountToken::isTaken() const
{
    QMutexLocker lock(&m_mutex);
    return m_taken;
}
