#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// Turns the per-instance reports of a DNS-SD browser (one per network
// interface and address family that a service is seen on) into one "added"
// and one "removed" per service name.
//
// A name is reported added once its first instance is resolved and the
// address look-up started for it has finished, and reported removed when its
// last instance is gone. A look-up is identified by a ticket: a look-up that
// finishes after its name went away, or after the name came back and started
// a newer look-up, changes nothing.
class ZConfInstanceTracker
{
public:
    using Instance = const void *;

    enum class Step {
        None,
        StartLookUp, // ticket(name) names the look-up to start
        ReportAdded,
        ReportRemoved,
    };

    Step instanceAdded(const QString &name, Instance instance);
    Step instanceRemoved(const QString &name, Instance instance);
    Step lookUpFinished(const QString &name, quint64 ticket);

    // The ticket of the look-up running for the name, 0 when none runs.
    quint64 ticket(const QString &name) const;
    // The oldest live instance of the name, nullptr when there is none.
    Instance firstInstance(const QString &name) const;
    bool isReported(const QString &name) const;
    bool contains(const QString &name, Instance instance) const;

    // Forgets every name and instance (the daemon went away); returns the
    // names that were reported added, which are now to be reported removed.
    QStringList clear();

private:
    struct Name {
        QList<Instance> instances;
        quint64 ticket = 0;
        bool reported = false;
    };
    QHash<QString, Name> m_names;
    quint64 m_lastTicket = 0;
};
