/*
 * Feeds the tracker scripted events and compares the step it returns for each, with no bus or
 * daemon involved. The table-driven test turns every returned step into a short word, so a whole
 * sequence is compared as one list. It keeps the ticket of each look-up that starts, which lets a
 * later event finish an old look-up after a newer one has begun. Two further tests cover what the
 * step words can't show: which instance comes first, and what clearing leaves behind.
 */
#include "zconfinstancetracker.h"

#include <QTest>

using Step = ZConfInstanceTracker::Step;

namespace {

// Makes a distinct key from a small number. The pointer is never dereferenced; the tracker only
// stores and compares it. Numbers start at 1 because 0 would give the null pointer that
// firstInstance() returns for an unknown name.
ZConfInstanceTracker::Instance instance(int n)
{
    return reinterpret_cast<ZConfInstanceTracker::Instance>(quintptr(n));
}

QString stepName(Step step)
{
    switch (step) {
    case Step::None:
        return QStringLiteral("-");
    case Step::StartLookUp:
        return QStringLiteral("lookup");
    case Step::ReportAdded:
        return QStringLiteral("added");
    case Step::ReportRemoved:
        return QStringLiteral("removed");
    }
    return QStringLiteral("?");
}

} // namespace

class TestZConfInstanceTracker : public QObject
{
    Q_OBJECT
private slots:
    // Events: "+a1" instance 1 of name a resolved, "-a1" it is gone, "!a2"
    // the second look-up started for name a finished.
    void sequences_data()
    {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("one instance") << QStringList{"+a1", "!a1", "-a1"} << QStringList{"lookup", "added", "removed"};
        // Four instances share one look-up. After "added", three removals still leave a3, so only
        // the last event empties the list and gives "removed".
        QTest::newRow("interfaces and families collapse")
            << QStringList{"+a1", "+a2", "+a3", "+a4", "!a1", "-a2", "-a1", "-a4", "-a3"}
            << QStringList{"lookup", "-", "-", "-", "added", "-", "-", "-", "removed"};
        // Losing a1 doesn't cancel the look-up: a2 keeps the name's entry, and with it the ticket,
        // alive.
        QTest::newRow("first instance gone during look-up")
            << QStringList{"+a1", "+a2", "-a1", "!a1", "-a2"} << QStringList{"lookup", "-", "-", "added", "removed"};
        QTest::newRow("gone during look-up: never reported")
            << QStringList{"+a1", "-a1", "!a1"} << QStringList{"lookup", "-", "-"};
        // The first "+a1" takes ticket 1, "-a1" drops the entry and the next "+a1" takes ticket 2.
        // "!a1" then offers 1 against 2 and is ignored; "!a2" matches.
        QTest::newRow("back during look-up: the older look-up is stale")
            << QStringList{"+a1", "-a1", "+a1", "!a1", "!a2", "-a1"} << QStringList{"lookup", "-", "lookup", "-", "added", "removed"};
        QTest::newRow("reported again after removal")
            << QStringList{"+a1", "!a1", "-a1", "+a1", "!a2", "-a1"} << QStringList{"lookup", "added", "removed", "lookup", "added", "removed"};
        // Instances are not counted twice: one removal ends the name and the second finds nothing.
        QTest::newRow("same instance twice") << QStringList{"+a1", "+a1", "!a1", "-a1", "-a1"} << QStringList{"lookup", "-", "added", "removed", "-"};
        QTest::newRow("unknown instance removed")
            << QStringList{"-a1", "+a1", "-a2", "!a1", "-b1"} << QStringList{"-", "lookup", "-", "added", "-"};
        QTest::newRow("look-up finishing twice") << QStringList{"+a1", "!a1", "!a1"} << QStringList{"lookup", "added", "-"};
        QTest::newRow("two names in any order")
            << QStringList{"+a1", "+b1", "!b1", "!a1", "-a1", "-b1"} << QStringList{"lookup", "lookup", "added", "added", "removed", "removed"};
        // Instances are kept per name, so removing key 1 from a leaves b's key 1 in place.
        QTest::newRow("same instance key under two names")
            << QStringList{"+a1", "+b1", "!a1", "!b1", "-a1", "-b1"} << QStringList{"lookup", "lookup", "added", "added", "removed", "removed"};
    }
    void sequences()
    {
        QFETCH(QStringList, events);
        QFETCH(QStringList, steps);
        ZConfInstanceTracker tracker;
        QHash<QString, QList<quint64>> tickets;
        QStringList got;
        for (const QString &event : qAsConst(events)) {
            const QString name = event.mid(1, 1);
            const int number = event.mid(2).toInt();
            Step step = Step::None;
            if (event.startsWith(QLatin1Char('+'))) {
                step = tracker.instanceAdded(name, instance(number));
                if (step == Step::StartLookUp) {
                    QVERIFY(tracker.ticket(name) != 0);
                    // Saved at once, because the tracker remembers only the newest ticket of a
                    // name.
                    tickets[name] << tracker.ticket(name);
                }
            } else if (event.startsWith(QLatin1Char('-'))) {
                step = tracker.instanceRemoved(name, instance(number));
            } else {
                // Event numbers count from 1. A row that finishes a look-up that never started
                // fails here instead of indexing past the end of the list.
                QVERIFY2(tickets.value(name).size() >= number, qPrintable(event));
                step = tracker.lookUpFinished(name, tickets.value(name).at(number - 1));
            }
            got << stepName(step);
        }
        QCOMPARE(got, steps);
    }

    void firstInstanceFollowsRemovals()
    {
        ZConfInstanceTracker tracker;
        tracker.instanceAdded("a", instance(1));
        tracker.instanceAdded("a", instance(2));
        tracker.instanceAdded("a", instance(3));
        QCOMPARE(tracker.firstInstance("a"), instance(1));
        tracker.instanceRemoved("a", instance(1));
        QCOMPARE(tracker.firstInstance("a"), instance(2));
        QCOMPARE(tracker.firstInstance("b"), nullptr);
    }

    void clearReturnsReportedNamesAndDropsLookUps()
    {
        ZConfInstanceTracker tracker;
        tracker.instanceAdded("b", instance(1));
        QCOMPARE(tracker.lookUpFinished("b", tracker.ticket("b")), Step::ReportAdded);
        tracker.instanceAdded("a", instance(2));
        const quint64 pending = tracker.ticket("a");
        tracker.instanceAdded("c", instance(3));
        QCOMPARE(tracker.lookUpFinished("c", tracker.ticket("c")), Step::ReportAdded);
        // The name a is left out because its look-up is still pending, so it was never reported.
        QCOMPARE(tracker.clear(), (QStringList{"b", "c"}));
        QCOMPARE(tracker.lookUpFinished("a", pending), Step::None);
        QVERIFY(!tracker.isReported("b"));
        // After the daemon comes back the same names start afresh.
        QCOMPARE(tracker.instanceAdded("a", instance(2)), Step::StartLookUp);
        // Clearing doesn't restart the ticket counter: b, a and c took 1, 2 and 3, so a now gets 4
        // and a late answer carrying 2 can't match.
        QVERIFY(tracker.ticket("a") != pending);
    }
};

QTEST_GUILESS_MAIN(TestZConfInstanceTracker)
#include "tst_zconfinstancetracker.moc"
