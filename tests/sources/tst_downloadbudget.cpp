// The memory budget of list and description downloads: taking and giving
// back, shares that end whichever way, and what a parsed description is
// counted at, checked against what the allocator really hands out.

#include "downloadbudget.h"

#include <QJsonDocument>
#include <QtTest>

#include <malloc.h>

class TestDownloadBudget : public QObject
{
    Q_OBJECT

private slots:
    void takesWhatIsLeftOnly()
    {
        DownloadBudget budget(1000);
        QVERIFY(budget.take(600));
        QVERIFY(!budget.take(401));
        QCOMPARE(budget.inUse(), qint64(600));
        QVERIFY(budget.take(400));
        QVERIFY(!budget.take(1));
        budget.give(1000);
        QCOMPARE(budget.inUse(), qint64(0));
        QVERIFY(budget.take(0));
        QVERIFY(!budget.take(1001));
    }

    void sharesGiveBackWhateverTheEnd()
    {
        DownloadBudget budget(1000);
        {
            BudgetShare a;
            a.setBudget(&budget);
            QVERIFY(a.growTo(300));
            QVERIFY(a.growTo(200)); // holds at least: nothing changes
            QCOMPARE(a.bytes(), qint64(300));
            QVERIFY(!a.growTo(1001));
            QCOMPARE(a.bytes(), qint64(300));
            QCOMPARE(budget.inUse(), qint64(300));

            BudgetShare b;
            b.setBudget(&budget);
            QVERIFY(b.growTo(700));
            QVERIFY(!b.growTo(701));
            a.takeOver(b);
            QCOMPARE(a.bytes(), qint64(1000));
            QCOMPARE(b.bytes(), qint64(0));
            QCOMPARE(budget.inUse(), qint64(1000));
            b.release(); // holds nothing: gives nothing
            QCOMPARE(budget.inUse(), qint64(1000));
        } // a goes with its 1000 bytes
        QCOMPARE(budget.inUse(), qint64(0));

        // A share moved to another budget gives back to the first.
        DownloadBudget other(1000);
        BudgetShare c;
        c.setBudget(&budget);
        QVERIFY(c.growTo(500));
        c.setBudget(&other);
        QCOMPARE(budget.inUse(), qint64(0));
        QCOMPARE(c.bytes(), qint64(0));
        // Without a budget nothing is refused or held.
        BudgetShare free;
        QVERIFY(free.growTo(qint64(1) << 40));
    }

    // Each shape as a feed could send it in a description of about 1 MB; the
    // count must match what the map really takes (within 10 %, never much
    // below), not the size of its text, which is up to twenty times less.
    void parsedDescriptionIsCountedAtWhatItHolds_data()
    {
        QTest::addColumn<QByteArray>("json");
        auto object = [](const std::function<QByteArray(int)> &entry) {
            QByteArray j = "{";
            for (int i = 0; j.size() < 1000000; ++i)
                j += (i ? "," : "") + entry(i);
            return j + "}";
        };
        QTest::newRow("many keys") << object([](int i) { return "\"k" + QByteArray::number(i) + "\":1"; });
        QTest::newRow("many small objects")
            << object([](int i) { return "\"k" + QByteArray::number(i) + "\":{\"a\":1}"; });
        QTest::newRow("many empty lists")
            << object([](int i) { return "\"k" + QByteArray::number(i) + "\":[[],[],[],[],[],[],[],[],[],[]]"; });
        QTest::newRow("many numbers in lists")
            << object([](int i) { return "\"k" + QByteArray::number(i) + "\":[1,2,3,4,5,6,7,8,9,0]"; });
        QTest::newRow("long texts")
            << object([](int i) { return "\"k" + QByteArray::number(i) + "\":\"" + QByteArray(200, 's') + "\""; });
        QByteArray list = "{\"a\":[";
        while (list.size() < 1000000)
            list += "\"\",";
        QTest::newRow("a long list of empty texts") << list + "\"\"]}";
    }
    void parsedDescriptionIsCountedAtWhatItHolds()
    {
        QFETCH(QByteArray, json);
        const size_t before = mallinfo2().uordblks;
        QVariant value = QJsonDocument::fromJson(json).toVariant();
        const qint64 held = qint64(mallinfo2().uordblks - before);
        QVERIFY(value.isValid());
        const qint64 counted = DownloadBudget::heldBy(value);
        QVERIFY2(counted >= held * 95 / 100 && counted <= held * 110 / 100,
                 qPrintable(QStringLiteral("counted %1, held %2, text %3").arg(counted).arg(held).arg(json.size())));
    }

    void smallValues()
    {
        QCOMPARE(DownloadBudget::heldBy(QVariant()), qint64(0));
        QCOMPARE(DownloadBudget::heldBy(QVariantMap()), qint64(0));
        QCOMPARE(DownloadBudget::heldBy(QVariant(42)), qint64(0));
        QCOMPARE(DownloadBudget::heldBy(QVariant(QByteArray(1000, 'x'))), qint64(1040));
        QVERIFY(DownloadBudget::heldBy(QVariant(QString(1000, QLatin1Char('x')))) >= 2002);
    }
};

QTEST_GUILESS_MAIN(TestDownloadBudget)
#include "tst_downloadbudget.moc"
