// The language bar: languages from the translation resources (English alone
// without them), flags, keyboard layouts from their folder, both translators,
// retranslation of every window, and the keyboard a language brings.

#include "languagedialog.h"
#include "screenshot.h"
#include "util.h"
#include "widgettestmain.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QTranslator>

using namespace zarn::test;

namespace {

// Both folder constants end in a slash, so the tests append a bare file name to them.
const QString kKeymaps = QStringLiteral("/usr/share/zarn/keymaps/");
const QString kToolkit = QStringLiteral("/usr/share/qtopia/translations/");

// A file that cannot be opened ends the whole run through qFatal, since QVERIFY has no way to
// leave a function that returns a value. An empty file is no error and gives an empty array.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return f.readAll();
}

// Looks the widget up by its object name at any depth and gives null when there is none. The tests
// use the result directly, so the object names in the dialog's form must stay as they are.
QComboBox *combo(QWidget *dlg, const char *name)
{
    return dlg->findChild<QComboBox *>(QLatin1String(name));
}
QLabel *label(QWidget *dlg, const char *name)
{
    return dlg->findChild<QLabel *>(QLatin1String(name));
}

// Collects the data behind the entries, not their visible text, in list order. A comparison with
// the result therefore checks the order as well as the content.
QStringList itemData(QComboBox *box)
{
    QStringList data;
    for (int i = 0; i < box->count(); ++i)
        data << box->itemData(i).toString();
    return data;
}

// The application posts the language-change event to each window.
void deliverLanguageChange()
{
    // A null receiver means every object, and the type keeps other posted events in the queue. The
    // texts can be compared right after this call, without running an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
}

// Chooses by the code stored with the entry, through the list as a user would. An entry that is
// already current causes no change signal, so choosing it again does nothing. A failed check here
// leaves only this helper, and the calling test goes on.
void chooseLanguage(QWidget *dlg, const QString &code)
{
    QComboBox *box = combo(dlg, "langCombo");
    const int index = box->findData(code);
    // findData gives -1 for an unknown code, and setCurrentIndex(-1) would silently clear the
    // selection.
    QVERIFY2(index >= 0, qPrintable(code));
    box->setCurrentIndex(index);
    deliverLanguageChange();
}

// A window of the application that translates itself again, as the main
// window does.
class LanguageProbe : public QLabel
{
    Q_OBJECT
public:
    // The text is translated with whatever is installed at this moment, so a probe made before the
    // dialog starts with "Hello".
    LanguageProbe() { setText(tr("Hello")); }

protected:
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::LanguageChange) {
            // A label keeps the translated string and not its source, so tr has to run again after
            // each change of language.
            setText(tr("Hello"));
            ++changes;
        }
        QLabel::changeEvent(event);
    }

public:
    // Counts the delivered events, which tells a real retranslation from a text that was right by
    // chance.
    int changes = 0;
};

// Chooses English again when a test ends, as the translators a dialog
// installed stay when it goes.
struct BackToEnglish {
    // Not owned. The guard is declared after its dialog, so it is destroyed first and the pointer
    // is still valid in the destructor, also when a failed check leaves the test early.
    QWidget *dlg;
    ~BackToEnglish()
    {
        // English is the first entry of the list, with or without translation resources.
        combo(dlg, "langCombo")->setCurrentIndex(0);
        deliverLanguageChange();
    }
};

// applyLanguage is protected: the dialog reaches it through its list.
class LanguageDialogProbe : public LanguageDialog
{
public:
    using LanguageDialog::LanguageDialog;
    using LanguageDialog::applyLanguage;
};

} // namespace

// Installed translators belong to the application and not to a dialog, so one test could change
// the texts of the next. Tests that choose another language therefore hold a BackToEnglish guard,
// and cleanup checks the result after each test.
class TestLanguageDialog : public QObject
{
    Q_OBJECT
private slots:
    // Runs once for all tests, so a test that removes one of these files has to write it again
    // before it ends.
    void initTestCase()
    {
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        sb.shadowTree(QStringLiteral("/usr/share"));
        for (const char *layout : {"de", "jp", "us"})
            sb.writeFile(kKeymaps + QLatin1String(layout) + QStringLiteral(".qmap"), "keymap\n");
        // Has no .qmap ending and must not show up as a layout: the tests expect exactly de, jp
        // and us.
        sb.writeFile(kKeymaps + QStringLiteral("notes.txt"), "not a layout\n");
        // The toolkit gets Dutch and German only. Finnish then has just an application translation
        // and German just a toolkit one, which translatorsIndependent depends on.
        for (const char *qm : {"qt_nl.qm", "qt_de.qm"})
            sb.writeFile(kToolkit + QLatin1String(qm), readFile(QStringLiteral(ZARN_TEST_QM_DIR "/") + QLatin1String(qm)));
    }

    void cleanup()
    {
        // Every test leaves the application in English: translators outlive
        // the dialog that installed them.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
        // The check above covers the toolkit's translator and this one the application's; either
        // could be left behind alone.
        QCOMPARE(QCoreApplication::translate("LanguageProbe", "Hello"), QStringLiteral("Hello"));
    }

    // The product carries no translations: the list offers English alone.
    void englishAloneByDefault()
    {
        // Takes the test translations out of the resource system before the dialog is built, so
        // that its search finds none.
        Q_CLEANUP_RESOURCE(langtest);
        // Dutch is asked for but not on offer, so the dialog has to fall back to English.
        LanguageDialog dlg(QStringLiteral("nl"), QStringLiteral("us"));
        QCOMPARE(itemData(combo(&dlg, "langCombo")), QStringList{QStringLiteral("en")});
        QCOMPARE(combo(&dlg, "langCombo")->itemText(0), QStringLiteral("English"));
        QVERIFY(!combo(&dlg, "langCombo")->itemIcon(0).isNull());
        QCOMPARE(dlg.currentLanguage(), QStringLiteral("en"));
        QCOMPARE(itemData(combo(&dlg, "keyCombo")), (QStringList{"de", "jp", "us"}));
        // The tests that follow expect four languages and need the resource registered again.
        Q_INIT_RESOURCE(langtest);
    }

    void formAndInstance()
    {
        QCOMPARE(LanguageDialog::instance(QStringLiteral("en"), QStringLiteral("us")), LanguageDialog::instance());
        LanguageDialog *dlg = LanguageDialog::instance();
        // Without a parent nothing else deletes the dialog, so the test does it further down.
        QCOMPARE(dlg->parent(), nullptr);
        QCOMPARE(dlg->objectName(), QStringLiteral("LanguageDialog"));
        QCOMPARE(dlg->size(), QSize(640, 46));
        QVERIFY(!dlg->isModal());
        QVERIFY(dlg->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
        // Closing the bar must not count as closing the last window, which would end the
        // application.
        QVERIFY(!dlg->testAttribute(Qt::WA_QuitOnClose));
        // Lets the bar appear without taking the keyboard focus from the window in use.
        QVERIFY(dlg->testAttribute(Qt::WA_ShowWithoutActivating));
        QCOMPARE(label(dlg, "langLabel")->text(), QStringLiteral("Language (l): "));
        QCOMPARE(label(dlg, "label_2")->text(), QStringLiteral("Keyboard"));
        QCOMPARE(label(dlg, "label")->text(), QStringLiteral("(9):"));
        QCOMPARE(label(dlg, "version")->text(), versionString());
        const QAction *open = dlg->findChild<QAction *>(QStringLiteral("actionOpenComboBox"));
        QVERIFY(open);
        QCOMPARE(open->shortcut(), QKeySequence(QStringLiteral("L")));
        // With this context the key works whichever window of the application is active.
        QCOMPARE(open->shortcutContext(), Qt::ApplicationShortcut);
        // A shortcut works only while its action is attached to a widget, so the attachment is
        // checked too. The cast only matches the element type of the list.
        QVERIFY(combo(dlg, "langCombo")->actions().contains(const_cast<QAction *>(open)));
        const QAction *openKeys = dlg->findChild<QAction *>(QStringLiteral("actionOpenKeyCombo"));
        QCOMPARE(openKeys->shortcut(), QKeySequence(QStringLiteral("9")));
        QVERIFY(label(dlg, "label_2")->actions().contains(const_cast<QAction *>(openKeys)));

        // Languages: English first, then one per translation resource with
        // its native name and flag.
        QComboBox *langs = combo(dlg, "langCombo");
        // After English the codes are in alphabetical order, so index 2 is Japanese and index 3
        // Dutch in the checks below.
        QCOMPARE(itemData(langs), (QStringList{"en", "fi", "ja", "nl"}));
        QCOMPARE(langs->itemText(3), QStringLiteral("Nederlands"));
        QCOMPARE(langs->itemText(2), QStringLiteral("日本語"));
        QVERIFY(!langs->itemIcon(3).isNull());
        delete dlg;
        // The record goes with the dialog: the next call makes a new one.
        LanguageDialog *next = LanguageDialog::instance(QStringLiteral("en"), QStringLiteral("us"));
        QVERIFY(next);
        QCOMPARE(next->currentLanguage(), QStringLiteral("en"));
        delete next;
    }

    void defaultLanguageApplied()
    {
        // Made before the dialog, so its text starts in English and can only become Dutch through
        // the event.
        LanguageProbe probe;
        LanguageDialog dlg(QStringLiteral("nl"), QStringLiteral("us"));
        BackToEnglish guard{&dlg};
        deliverLanguageChange();
        QCOMPARE(dlg.currentLanguage(), QStringLiteral("nl"));
        QCOMPARE(combo(&dlg, "langCombo")->currentData().toString(), QStringLiteral("nl"));
        QCOMPARE(probe.text(), QStringLiteral("Hallo"));
    }

    void bothTranslatorsAndRetranslation()
    {
        LanguageProbe probe;
        LanguageDialog dlg(QStringLiteral("en"), QStringLiteral("us"));
        BackToEnglish guard{&dlg};
        // The starting point: choosing English in the constructor leaves the text untranslated.
        QCOMPARE(probe.text(), QStringLiteral("Hello"));
        chooseLanguage(&dlg, QStringLiteral("nl"));
        QCOMPARE(dlg.currentLanguage(), QStringLiteral("nl"));
        // The toolkit's translation and the application's are both in.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Annuleren"));
        QCOMPARE(probe.text(), QStringLiteral("Hallo"));
        QVERIFY(probe.changes > 0);
        QCOMPARE(label(&dlg, "label_2")->text(), QStringLiteral("Toetsenbord"));
        QCOMPARE(label(&dlg, "langLabel")->text(), QStringLiteral("Taal (l): "));
        QVERIFY(label(&dlg, "version")->text().contains(QStringLiteral("Gebouwd")));
        // This label reads the same in both languages.
        QCOMPARE(label(&dlg, "label")->text(), QStringLiteral("(9):"));

        // Back to English: nothing loaded any more.
        chooseLanguage(&dlg, QStringLiteral("en"));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
        QCOMPARE(probe.text(), QStringLiteral("Hello"));
        QCOMPARE(label(&dlg, "label_2")->text(), QStringLiteral("Keyboard"));
        QCOMPARE(label(&dlg, "version")->text(), versionString());
    }

    void translatorsIndependent()
    {
        LanguageProbe probe;
        // German has no entry in the list, so chooseLanguage could not find it. The derived class
        // makes applyLanguage callable directly.
        LanguageDialogProbe dlg(QStringLiteral("en"), QStringLiteral("us"));
        BackToEnglish guard{&dlg};
        // No toolkit translation for Finnish: the application's still loads.
        chooseLanguage(&dlg, QStringLiteral("fi"));
        QCOMPARE(probe.text(), QStringLiteral("Hei"));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
        // No application translation for German: the toolkit's still loads,
        // and Finnish is gone.
        dlg.applyLanguage(QStringLiteral("de"));
        deliverLanguageChange();
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
        // The probe is back to its source text: the Finnish translator was removed although German
        // brought no application translation to replace it.
        QCOMPARE(probe.text(), QStringLiteral("Hello"));
        QCOMPARE(dlg.currentLanguage(), QStringLiteral("de"));
    }

    // Each row starts on the jp layout. "nl" moves it to us, "ja" stays on jp, "fi" has no layout
    // of its own and falls back to us, and without a us layout "fi" leaves jp selected.
    void keyboardFollowsLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("layouts");
        QTest::addColumn<QString>("keyboard");
        const QStringList all{"de", "jp", "us"};
        QTest::newRow("nl brings us") << "nl" << all << "us";
        QTest::newRow("ja brings jp") << "ja" << all << "jp";
        QTest::newRow("fi has none: us") << "fi" << all << "us";
        QTest::newRow("no us layout: left as it was") << "fi" << QStringList{"de", "jp"} << "jp";
    }
    void keyboardFollowsLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, layouts);
        QFETCH(QString, keyboard);
        Sandbox &sb = Sandbox::instance();
        const bool withoutUs = !layouts.contains(QStringLiteral("us"));
        // Removed before the dialog is built, so that its keyboard list comes up without us.
        if (withoutUs)
            sb.removePath(kKeymaps + QStringLiteral("us.qmap"));
        {
            // The inner block ends the guard and the dialog before the layout file is put back.
            LanguageDialog dlg(QStringLiteral("en"), QStringLiteral("us"));
            BackToEnglish guard{&dlg};
            QCOMPARE(itemData(combo(&dlg, "keyCombo")), layouts);
            // Starts from jp, so a result of us can only come from the choice of language.
            combo(&dlg, "keyCombo")->setCurrentIndex(combo(&dlg, "keyCombo")->findData(QStringLiteral("jp")));
            chooseLanguage(&dlg, language);
            QCOMPARE(combo(&dlg, "keyCombo")->currentData().toString(), keyboard);
        }
        if (withoutUs)
            sb.writeFile(kKeymaps + QStringLiteral("us.qmap"), "keymap\n");
    }

    void shortcutsOpenTheLists()
    {
        LanguageDialog *dlg = LanguageDialog::instance(QStringLiteral("en"), QStringLiteral("us"));
        dlg->show();
        dlg->activateWindow();
        // A key press reaches the shortcut only in an active window, so the test waits for the
        // activation.
        QVERIFY(QTest::qWaitForWindowActive(dlg));
        QTest::keyClick(dlg, Qt::Key_L);
        QTRY_VERIFY(combo(dlg, "langCombo")->view()->isVisible());
        // An open popup takes the keyboard, so it has to be closed before the second shortcut is
        // tried.
        combo(dlg, "langCombo")->hidePopup();
        QTRY_VERIFY(!combo(dlg, "langCombo")->view()->isVisible());
        dlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dlg));
        QTest::keyClick(dlg, Qt::Key_9);
        QTRY_VERIFY(combo(dlg, "keyCombo")->view()->isVisible());
        combo(dlg, "keyCombo")->hidePopup();
        // The shared dialog is deleted here so that it does not stay for later tests.
        delete dlg;
    }

    void screenshot()
    {
        // Dutch makes the picture show translated texts and a flag other than the default.
        LanguageDialog dlg(QStringLiteral("nl"), QStringLiteral("us"));
        BackToEnglish guard{&dlg};
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QVERIFY(!saveScreenshot(&dlg, QStringLiteral("languagedialog")).isEmpty());
    }
};

// The .moc include after this line is needed because the classes with Q_OBJECT are declared in
// this source and not in a header.
ZARN_SANDBOX_WIDGET_TEST_MAIN(TestLanguageDialog)
#include "tst_languagedialog.moc"
