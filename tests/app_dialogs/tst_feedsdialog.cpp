// The feeds dialog: rows, check boxes, number keys, adding, and Ok laying
// the user's changes over a feed list that zeroconf and HTTP changed while
// the dialog was open.

#include "feedmerge.h"
#include "feedrules.h"
#include "feedsdialog.h"
#include "modalanswer.h"
#include "screenshot.h"
#include "widgettestmain.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QPushButton>

using namespace zarn::test;

// merge_data() and merge() pass these lists through QTest::addColumn and QFETCH, which need both
// types known to Qt's meta-type system. The macro has to stand at global scope and ahead of that
// use.
Q_DECLARE_METATYPE(QList<FeedServer>)
Q_DECLARE_METATYPE(QList<FeedSwitch>)

namespace {

// A feed that names no source gets SOURCE_INTERNET, which describe() prints as 4. The expected
// strings also carry 3 for SOURCE_NETWORK and 5 for SOURCE_RNDIS, so renumbering the enum means
// changing them.
FeedServer feed(const QString &label, const QString &url, bool enabled, ImageSource source = SOURCE_INTERNET)
{
    FeedServer f;
    f.label = label;
    f.url = url;
    f.enabled = enabled;
    f.source = source;
    return f;
}

// Every field, not only the URL that FeedServer::operator== compares.
QString describe(const QList<FeedServer> &feeds)
{
    QStringList parts;
    // The two-argument arg() fills %1 and %2 in one pass, and each later call takes the lowest
    // placeholder left. Labels and URLs used here must therefore not contain a percent sign
    // followed by a digit.
    for (const FeedServer &f : feeds)
        parts << QStringLiteral("%1|%2|%3|%4").arg(f.label, f.url).arg(f.enabled ? "on" : "off").arg(int(f.source));
    return parts.join(QStringLiteral("; "));
}

// Tests rely on this order and these states: rows 0 and 1 start on, row 2 starts off, and index 3
// is the first one free for a feed a test adds.
QList<FeedServer> defaultFeeds()
{
    return {feed(QStringLiteral("Kelvane Images"), QStringLiteral("http://images.example/image_list.json"), true),
            feed(QStringLiteral("Kelvane Testing"), QStringLiteral("http://images.example/testing.json"), true),
            feed(QStringLiteral("Kelvane Archive"), QStringLiteral("http://images.example/archive.json"), false)};
}

// Found by object name, like the widgets of the helpers below. findChild() returns null when there
// is no such child, so renaming a widget in the dialog needs the same change here.
QListWidget *list(QWidget *dlg)
{
    return dlg->findChild<QListWidget *>(QStringLiteral("serverListWidget"));
}
QLineEdit *lineEdit(QWidget *dlg)
{
    return dlg->findChild<QLineEdit *>(QStringLiteral("newServerLineEdit"));
}
QPushButton *addButton(QWidget *dlg)
{
    return dlg->findChild<QPushButton *>(QStringLiteral("addPushButton"));
}
QDialogButtonBox *buttons(QWidget *dlg)
{
    return dlg->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
}
// The row must exist, since item() returns null past the end. A row without a check box also reads
// as Qt::Unchecked here, so rowsAndForm() asks for the raw Qt::CheckStateRole data instead.
Qt::CheckState rowState(QWidget *dlg, int row)
{
    return list(dlg)->item(row)->checkState();
}

} // namespace

// merge() checks mergeFeedEdits() alone with a table of cases; the other tests drive a whole
// FeedsDialog. Each of those builds its own feed list and mutex, so no state passes from one test
// to the next.
class TestFeedsDialog : public QObject
{
    Q_OBJECT
private slots:
    void merge_data()
    {
        QTest::addColumn<QList<FeedServer>>("current");
        // A switch holds a URL, the box's state when the dialog opened and its state at Ok. {a,
        // true, false} thus means the user turned feed a off.
        QTest::addColumn<QList<FeedSwitch>>("switches");
        QTest::addColumn<QList<FeedServer>>("added");
        QTest::addColumn<QString>("expected");
        const QString a = QStringLiteral("http://a/list.json"), b = QStringLiteral("http://b/list.json"),
                      z = QStringLiteral("http://192.168.11.1:8080/list.json"), n = QStringLiteral("http://new/l.json");
        const QList<FeedServer> ab{feed("A", a, true), feed("B", b, false)};
        QTest::newRow("nothing changed") << ab << QList<FeedSwitch>{{a, true, true}, {b, false, false}}
                                         << QList<FeedServer>{} << "A|http://a/list.json|on|4; B|http://b/list.json|off|4";
        QTest::newRow("switches applied")
            << ab << QList<FeedSwitch>{{a, true, false}, {b, false, true}} << QList<FeedServer>{}
            << "A|http://a/list.json|off|4; B|http://b/list.json|on|4";
        // The switches know nothing of the peer's URL, because the feed came after the rows were
        // made. The result has to start from the current list, not from the dialog's rows, or the
        // peer would be lost.
        QTest::newRow("zeroconf feed that arrived meanwhile is kept")
            << (ab + QList<FeedServer>{feed("peer", z, true, SOURCE_RNDIS)})
            << QList<FeedSwitch>{{a, true, false}, {b, false, false}} << QList<FeedServer>{}
            << "A|http://a/list.json|off|4; B|http://b/list.json|off|4; peer|http://192.168.11.1:8080/list.json|on|5";
        // B was turned on in the dialog but is no longer in the current list. A switch only
        // changes a feed that is still there and never brings one back.
        QTest::newRow("feed removed meanwhile stays removed")
            << QList<FeedServer>{feed("A", a, true)} << QList<FeedSwitch>{{a, true, true}, {b, false, true}}
            << QList<FeedServer>{} << "A|http://a/list.json|on|4";
        // B was off at opening and off at Ok, while the current list now has it on. Before and
        // after are equal, so the user changed nothing and B stays on; copying the final box state
        // would turn it off.
        QTest::newRow("untouched switch keeps a change made elsewhere")
            << QList<FeedServer>{feed("A", a, true), feed("B", b, true)}
            << QList<FeedSwitch>{{a, true, true}, {b, false, false}} << QList<FeedServer>{}
            << "A|http://a/list.json|on|4; B|http://b/list.json|on|4";
        QTest::newRow("new URL appended")
            << ab << QList<FeedSwitch>{} << QList<FeedServer>{feed("Custom Server", n, true, SOURCE_NETWORK)}
            << "A|http://a/list.json|on|4; B|http://b/list.json|off|4; Custom Server|http://new/l.json|on|3";
        // The URL decides what counts as the same feed. B keeps its label and its source 4, and
        // only its state goes from off to on.
        QTest::newRow("existing URL switched on, not added twice")
            << ab << QList<FeedSwitch>{} << QList<FeedServer>{feed("Custom Server", b, true, SOURCE_NETWORK)}
            << "A|http://a/list.json|on|4; B|http://b/list.json|on|4";
        QTest::newRow("URL added meanwhile by HTTP and typed here")
            << (ab + QList<FeedServer>{feed("http", n, false, SOURCE_NETWORK)}) << QList<FeedSwitch>{}
            << QList<FeedServer>{feed("Custom Server", n, true, SOURCE_NETWORK)}
            << "A|http://a/list.json|on|4; B|http://b/list.json|off|4; http|http://new/l.json|on|3";
        // The second entry must be compared with the list as it grows, including the first entry
        // just appended, not only with the list as it was passed in.
        QTest::newRow("same URL typed twice")
            << QList<FeedServer>{} << QList<FeedSwitch>{}
            << QList<FeedServer>{feed("Custom Server", n, true, SOURCE_NETWORK), feed("Custom Server", n, true, SOURCE_NETWORK)}
            << "Custom Server|http://new/l.json|on|3";
        QTest::newRow("empty and blank entries ignored")
            << ab << QList<FeedSwitch>{}
            << QList<FeedServer>{feed("Custom Server", QString(), true, SOURCE_NETWORK),
                                 feed("Custom Server", QStringLiteral("  "), true, SOURCE_NETWORK)}
            << "A|http://a/list.json|on|4; B|http://b/list.json|off|4";
        // The refused entry comes first on purpose: it is skipped, and the valid one after it must
        // still be appended.
        QTest::newRow("URL that is no server's ignored")
            << ab << QList<FeedSwitch>{}
            << QList<FeedServer>{feed("Custom Server", QStringLiteral("file:///run/fifo"), true, SOURCE_NETWORK),
                                 feed("Custom Server", n, true, SOURCE_NETWORK)}
            << "A|http://a/list.json|on|4; B|http://b/list.json|off|4; Custom Server|http://new/l.json|on|3";
        {
            QList<FeedServer> full;
            for (int i = 0; i < MaxFeeds; ++i)
                full << feed(QString::number(i), QStringLiteral("http://f/%1").arg(i), false);
            QStringList kept;
            for (const FeedServer &f : full)
                kept << QStringLiteral("%1|%2|%3|4").arg(f.label, f.url, f.label == "0" ? "on" : "off");
            QTest::newRow("full list: new URL ignored, listed one switched")
                << full << QList<FeedSwitch>{}
                << QList<FeedServer>{feed("Custom Server", n, true, SOURCE_NETWORK),
                                     feed("Custom Server", QStringLiteral("http://f/0"), true, SOURCE_NETWORK)}
                << kept.join(QStringLiteral("; "));
        }
        // The switch goes from off to on and its empty URL equals the feed's empty URL, so a plain
        // comparison would match. The feed has to come out off all the same.
        QTest::newRow("feed without URL left alone")
            << QList<FeedServer>{feed(QString(), QString(), false, ImageSource(0))}
            << QList<FeedSwitch>{{QString(), false, true}} << QList<FeedServer>{} << "||off|0";
    }
    void merge()
    {
        QFETCH(QList<FeedServer>, current);
        QFETCH(QList<FeedSwitch>, switches);
        QFETCH(QList<FeedServer>, added);
        QFETCH(QString, expected);
        // Compared as text because FeedServer's own comparison looks at the URL alone and would
        // miss a wrong label, state or source.
        QCOMPARE(describe(mergeFeedEdits(current, switches, added)), expected);
    }

    void rowsAndForm()
    {
        QList<FeedServer> feeds = defaultFeeds();
        // This feed has no URL and becomes the fourth row, which is checked further down for
        // having neither check box nor feed data.
        feeds << feed(QString(), QString(), false, ImageSource(0));
        QMutex mutex;
        FeedsDialog dlg(&feeds, &mutex);
        QCOMPARE(dlg.objectName(), QStringLiteral("FeedsDialog"));
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Dialog"));
        QCOMPARE(dlg.size(), QSize(480, 280));
        // The form is pinned in pixels. The line edit ends at x = 10 + 421 = 431 and the add
        // button starts at 443; that button and the button box both end at x = 471.
        QCOMPARE(list(&dlg)->geometry(), QRect(10, 10, 460, 180));
        QCOMPARE(lineEdit(&dlg)->geometry(), QRect(10, 200, 421, 28));
        QCOMPARE(addButton(&dlg)->geometry(), QRect(443, 200, 28, 28));
        QVERIFY(!addButton(&dlg)->icon().isNull());
        QCOMPARE(buttons(&dlg)->geometry(), QRect(80, 240, 391, 32));
        QCOMPARE(list(&dlg)->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(buttons(&dlg)->button(QDialogButtonBox::Ok)->text(), QStringLiteral("&Ok"));
        // QAbstractButton::setText() replaces the shortcut with the one from the ampersand, here
        // Alt+O. The plain "o" holds only if it is set after the text; the same goes for "c"
        // below.
        QCOMPARE(buttons(&dlg)->button(QDialogButtonBox::Ok)->shortcut(), QKeySequence(QStringLiteral("o")));
        QCOMPARE(buttons(&dlg)->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("&Cancel"));
        QCOMPARE(buttons(&dlg)->button(QDialogButtonBox::Cancel)->shortcut(), QKeySequence(QStringLiteral("c")));

        QCOMPARE(list(&dlg)->count(), 4);
        // The number in brackets is the row index plus one, which is also the digit key that
        // toggles the row.
        QCOMPARE(list(&dlg)->item(0)->text(), QStringLiteral("(1) Kelvane Images\nhttp://images.example/image_list.json"));
        QCOMPARE(list(&dlg)->item(2)->text(), QStringLiteral("(3) Kelvane Archive\nhttp://images.example/archive.json"));
        QCOMPARE(rowState(&dlg, 0), Qt::Checked);
        QCOMPARE(rowState(&dlg, 1), Qt::Checked);
        QCOMPARE(rowState(&dlg, 2), Qt::Unchecked);
        QVERIFY(list(&dlg)->item(0)->flags() & Qt::ItemIsUserCheckable);
        QCOMPARE(list(&dlg)->item(1)->data(Qt::UserRole).value<FeedServer>().label, QStringLiteral("Kelvane Testing"));
        // A row without a URL has no check box and no feed.
        QCOMPARE(list(&dlg)->item(3)->text(), QStringLiteral("(4) \n"));
        // An invalid variant, not a FeedServer with an empty URL, is what marks a row as having no
        // feed.
        QVERIFY(!list(&dlg)->item(3)->data(Qt::UserRole).isValid());
        QVERIFY(!list(&dlg)->item(3)->data(Qt::CheckStateRole).isValid());
        dlg.show();
        dlg.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        QTest::keyClick(list(&dlg), Qt::Key_4); // and gets none from its key
        QVERIFY(!list(&dlg)->item(3)->data(Qt::CheckStateRole).isValid());
    }

    void numberKeys()
    {
        QList<FeedServer> feeds = defaultFeeds();
        QMutex mutex;
        FeedsDialog dlg(&feeds, &mutex);
        dlg.show();
        dlg.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        // Key 3 stands for row index 2 and turns it on; key 1 next turns row 0 off. Together they
        // show that a key toggles the box and does not merely set it.
        QTest::keyClick(list(&dlg), Qt::Key_3);
        QCOMPARE(rowState(&dlg, 2), Qt::Checked);
        QTest::keyClick(list(&dlg), Qt::Key_1);
        QCOMPARE(rowState(&dlg, 0), Qt::Unchecked);
        QTest::keyClick(list(&dlg), Qt::Key_9); // no ninth row
        // Counting from key 1, this key would mean index -1. It must be ignored just as a key past
        // the last row is.
        QTest::keyClick(list(&dlg), Qt::Key_0);
        QCOMPARE(rowState(&dlg, 0), Qt::Unchecked);
        QCOMPARE(rowState(&dlg, 1), Qt::Checked);
        QCOMPARE(rowState(&dlg, 2), Qt::Checked);

        // Typing digits into the line edit only types them.
        lineEdit(&dlg)->setFocus();
        // Focus may arrive only after events are handled, so this waits for it instead of checking
        // once.
        QTRY_VERIFY(lineEdit(&dlg)->hasFocus());
        // The digits are chosen to show a leak: a 1 reaching the list would turn row 0 back on,
        // and a 2 would turn row 1 off. Both rows are checked below.
        QTest::keyClicks(lineEdit(&dlg), QStringLiteral("http://10.0.0.2/"));
        QCOMPARE(lineEdit(&dlg)->text(), QStringLiteral("http://10.0.0.2/"));
        QCOMPARE(rowState(&dlg, 0), Qt::Unchecked);
        QCOMPARE(rowState(&dlg, 1), Qt::Checked);
        QCOMPARE(feeds.at(2).enabled, false); // nothing written before Ok
    }

    void addRows()
    {
        QList<FeedServer> feeds = defaultFeeds();
        QMutex mutex;
        FeedsDialog dlg(&feeds, &mutex);
        lineEdit(&dlg)->setText(QStringLiteral("http://192.168.11.1:8080/list.json"));
        addButton(&dlg)->click();
        QCOMPARE(list(&dlg)->count(), 4);
        // The field has to be emptied after adding, because Ok also takes up whatever text is
        // still in it, as okAddsTypedUrl() shows.
        QCOMPARE(lineEdit(&dlg)->text(), QString());
        QCOMPARE(list(&dlg)->item(3)->text(), QStringLiteral("(4) Custom Server\nhttp://192.168.11.1:8080/list.json"));
        QCOMPARE(rowState(&dlg, 3), Qt::Checked);
        const FeedServer added = list(&dlg)->item(3)->data(Qt::UserRole).value<FeedServer>();
        QCOMPARE(added.source, SOURCE_RNDIS);
        QCOMPARE(added.enabled, true);

        lineEdit(&dlg)->setText(QStringLiteral("http://10.0.0.2/list.json"));
        addButton(&dlg)->click();
        QCOMPARE(list(&dlg)->item(4)->data(Qt::UserRole).value<FeedServer>().source, SOURCE_NETWORK);

        // An empty entry adds nothing; a URL already listed is switched on.
        addButton(&dlg)->click();
        lineEdit(&dlg)->setText(QStringLiteral("   "));
        addButton(&dlg)->click();
        lineEdit(&dlg)->setText(QStringLiteral("http://images.example/archive.json"));
        addButton(&dlg)->click();
        // Three default rows and two added ones. The empty entry, the blank one and the URL
        // already listed made no row.
        QCOMPARE(list(&dlg)->count(), 5);
        QCOMPARE(rowState(&dlg, 2), Qt::Checked);

        // Here both kinds of edit reach the list together: the archive feed is switched on in its
        // place, and the two new feeds are appended in the order they were added.
        dlg.accept();
        QCOMPARE(describe(feeds),
                 QStringLiteral("Kelvane Images|http://images.example/image_list.json|on|4; "
                                "Kelvane Testing|http://images.example/testing.json|on|4; "
                                "Kelvane Archive|http://images.example/archive.json|on|4; "
                                "Custom Server|http://192.168.11.1:8080/list.json|on|5; "
                                "Custom Server|http://10.0.0.2/list.json|on|3"));
    }

    void okAddsTypedUrl()
    {
        QList<FeedServer> feeds = defaultFeeds();
        QMutex mutex;
        FeedsDialog dlg(&feeds, &mutex);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // The add button is not pressed, so the URL is still only text in the field when Ok is
        // clicked, and Ok itself has to add it.
        QTest::keyClicks(lineEdit(&dlg), QStringLiteral("http://typed/list.json"));
        buttons(&dlg)->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(feeds.size(), 4);
        QCOMPARE(describe({feeds.last()}), QStringLiteral("Custom Server|http://typed/list.json|on|3"));
    }

    // Zeroconf adds and removes feeds while the dialog runs its own event
    // loop; Ok keeps those changes and applies only the user's.
    void okMergesWithChangesMadeWhileOpen()
    {
        QList<FeedServer> feeds = defaultFeeds();
        feeds << feed(QStringLiteral("peer-a"), QStringLiteral("http://10.1.1.1:8080/list.json"), true, SOURCE_NETWORK);
        QMutex mutex;
        FeedsDialog dlg(&feeds, &mutex);
        // Stays false if the answer below never runs, so the check after exec() fails in that case
        // too. tryLock() sets it, since lock() would hang this thread if the dialog held the
        // mutex.
        bool mutexFree = false;
        // Must be set up before exec(), which does not return until the dialog closes. A QCOMPARE
        // that fails in the lambda leaves only the lambda, so the steps after it, including the
        // click on Ok, would not run.
        ModalAnswer answer([&](QWidget *modal) {
            QCOMPARE(modal, &dlg);
            // The dialog holds no lock while it runs.
            mutexFree = mutex.tryLock();
            // Released at once, because a QMutex is not recursive and the locker below would
            // otherwise wait forever in this same thread.
            if (mutexFree)
                mutex.unlock();
            {
                QMutexLocker lock(&mutex);
                // The dialog's fourth row still stands for peer-a, while index 3 of the list now
                // holds peer-b. Rows and list no longer line up, so edits have to be matched by
                // URL and not by position.
                feeds.removeAt(3); // peer-a went away
                feeds << feed(QStringLiteral("peer-b"), QStringLiteral("http://10.1.1.2:8080/list.json"), true,
                              SOURCE_NETWORK);
            }
            QTest::keyClick(list(&dlg), Qt::Key_2);  // Testing off
            QTest::keyClick(list(&dlg), Qt::Key_4);  // peer-a off: it is gone anyway
            // The dialog has no row for peer-b, so this adds one as a custom server. At Ok its URL
            // is found in the list, and the feed keeps the label peer-b and appears once.
            lineEdit(&dlg)->setText(QStringLiteral("http://10.1.1.2:8080/list.json"));
            addButton(&dlg)->click();
            buttons(&dlg)->button(QDialogButtonBox::Ok)->click();
        });
        QCOMPARE(dlg.exec(), int(QDialog::Accepted));
        QCOMPARE(answer.count(), 1);
        QVERIFY(mutexFree);
        QCOMPARE(describe(feeds),
                 QStringLiteral("Kelvane Images|http://images.example/image_list.json|on|4; "
                                "Kelvane Testing|http://images.example/testing.json|off|4; "
                                "Kelvane Archive|http://images.example/archive.json|off|4; "
                                "peer-b|http://10.1.1.2:8080/list.json|on|3"));
    }

    void cancelChangesNothing()
    {
        QList<FeedServer> feeds = defaultFeeds();
        const QString before = describe(feeds);
        QMutex mutex;
        FeedsDialog dlg(&feeds, &mutex);
        ModalAnswer answer([&](QWidget *) {
            QTest::keyClick(list(&dlg), Qt::Key_1);
            lineEdit(&dlg)->setText(QStringLiteral("http://x/list.json"));
            addButton(&dlg)->click();
            // Leaves unsaved text in the field, so that Cancel is tested against all three kinds
            // of edit: a switched box, an added row and a URL still being typed.
            QTest::keyClick(lineEdit(&dlg), Qt::Key_Z);
            buttons(&dlg)->button(QDialogButtonBox::Cancel)->click();
        });
        QCOMPARE(dlg.exec(), int(QDialog::Rejected));
        QCOMPARE(describe(feeds), before);
    }

    void screenshot()
    {
        QList<FeedServer> feeds = defaultFeeds();
        feeds << feed(QStringLiteral("zarn-02345678"), QStringLiteral("http://192.168.11.1:8080/image_list.json"), true,
                      SOURCE_RNDIS);
        QMutex mutex;
        FeedsDialog dlg(&feeds, &mutex);
        lineEdit(&dlg)->setText(QStringLiteral("http://10.0.0.2/images/list.json"));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // Only checks that a screenshot was saved; the picture is not compared with anything. The
        // feeds and the text set above are there to fill the list and the field.
        QVERIFY(!saveScreenshot(&dlg, QStringLiteral("feedsdialog")).isEmpty());
    }
};

ZARN_WIDGET_TEST_MAIN(TestFeedsDialog)
#include "tst_feedsdialog.moc"
