/*
 * Keeps a single holder for the flash: tryTake succeeds only from None, and there is no nesting
 * count, so one matching release frees it.
 */
#include "flashguard.h"

#include <QDebug>

bool FlashGuard::tryTake(Holder holder, const QString &request)
{
    if (m_holder != None) {
        qWarning().noquote() << "Refused:" << request << "while" << describe(m_holder) << "is using the flash";
        return false;
    }
    m_holder = holder;
    return true;
}

void FlashGuard::release(Holder holder)
{
    if (m_holder == holder)
        m_holder = None;
}

QString FlashGuard::describe(Holder holder)
{
    // With no default label, a compiler can warn about a new Holder without a text.
    switch (holder) {
    case Installation:
        return QStringLiteral("an installation");
    case Erase:
        return QStringLiteral("an erase");
    case MassStorage:
        return QStringLiteral("the USB mass storage");
    case None:
        break;
    }
    return QStringLiteral("nothing");
}
