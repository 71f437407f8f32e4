/*
 * Collapses the many instances of one service name into a single added and a single removed
 * report. The first instance starts a look-up under a fresh ticket, the finished look-up makes the
 * name reported, and losing the last instance drops the name. The caller must carry out each
 * returned step and hand the ticket back when its look-up ends.
 */
#include "zconfinstancetracker.h"

ZConfInstanceTracker::Step ZConfInstanceTracker::instanceAdded(const QString &name, Instance instance)
{
    Name &entry = m_names[name];
    if (entry.instances.contains(instance))
        return Step::None;
    entry.instances.append(instance);
    // A name already reported or being looked up needs no second look-up; a ticket of 0 means none
    // is pending.
    if (entry.reported || entry.ticket != 0)
        return Step::None;
    entry.ticket = ++m_lastTicket;
    return Step::StartLookUp;
}

ZConfInstanceTracker::Step ZConfInstanceTracker::instanceRemoved(const QString &name, Instance instance)
{
    auto it = m_names.find(name);
    if (it == m_names.end() || !it->instances.removeOne(instance))
        return Step::None;
    if (!it->instances.isEmpty())
        return Step::None;
    const bool wasReported = it->reported;
    // Erasing also discards a pending ticket, so a look-up that ends later is ignored.
    m_names.erase(it);
    return wasReported ? Step::ReportRemoved : Step::None;
}

ZConfInstanceTracker::Step ZConfInstanceTracker::lookUpFinished(const QString &name, quint64 ticket)
{
    auto it = m_names.find(name);
    // The check for 0 matters: a reported name holds ticket 0 and would otherwise match and be
    // reported again.
    if (it == m_names.end() || ticket == 0 || it->ticket != ticket)
        return Step::None;
    it->ticket = 0;
    it->reported = true;
    return Step::ReportAdded;
}

quint64 ZConfInstanceTracker::ticket(const QString &name) const
{
    const auto it = m_names.constFind(name);
    return it == m_names.constEnd() ? 0 : it->ticket;
}

ZConfInstanceTracker::Instance ZConfInstanceTracker::firstInstance(const QString &name) const
{
    const auto it = m_names.constFind(name);
    return it == m_names.constEnd() || it->instances.isEmpty() ? nullptr : it->instances.first();
}

bool ZConfInstanceTracker::isReported(const QString &name) const
{
    const auto it = m_names.constFind(name);
    return it != m_names.constEnd() && it->reported;
}

bool ZConfInstanceTracker::contains(const QString &name, Instance instance) const
{
    const auto it = m_names.constFind(name);
    return it != m_names.constEnd() && it->instances.contains(instance);
}

QStringList ZConfInstanceTracker::clear()
{
    QStringList reported;
    for (auto it = m_names.cbegin(); it != m_names.cend(); ++it)
        if (it->reported)
            reported << it.key();
    m_names.clear();
    reported.sort();
    return reported;
}
