// The real main window on a simulated module: its form, the start-up
// sequence with its boxes and the configuration block's recovery, the
// identity it shows, the status indicator, the exit and licence dialogs.
#include "configblock.h"
#include "imagemapkeys.h"
#include "installerstatus.h"
#include "mediapollthread.h"
#include "moduleinformation.h"
#include "scrolltextdialog.h"
#include "waitingspinnerwidget.h"
#include "runprogram.h"
#include "testhelpers.h"
#include "windowtest.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QProgressDialog>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QToolBar>
#include <QTimer>
#include <QToolButton>

#include <memory>

using namespace zarn::test;

namespace {

// The title that a finished start-up sets: three version numbers with an optional suffix, seven
// lower-case hex digits after "g", and build text that starts with a non-space. "Kelvane
// Flashcraft 1.2.3-rc1 (g0a1b2c3) - Built: x" matches; the form's "Unknown Version" does not, so
// the pattern also tells whether start-up got as far as setting the title.
const QString titlePattern = QStringLiteral(R"(^Kelvane Flashcraft \d+\.\d+\.\d+\S* \(g[0-9a-f]{7}\) - Built: \S.*$)");

// Fills the configuration block dialog as a user would and presses Ok.
ModalAnswer::Action typeBlock(int productId, const QString &version, const QString &serial)
{
    // Captures by value: the action runs later, when the dialog is open, and by then the arguments
    // of typeBlock() may be gone.
    return [=](QWidget *w) {
        // A failed comparison returns from this action, not from the test function, so the fields
        // below are not looked up in a dialog of another class.
        QCOMPARE(QString::fromLatin1(w->metaObject()->className()), QStringLiteral("ConfigBlockDialog"));
        auto *type = w->findChild<QComboBox *>(QStringLiteral("moduleType"));
        // Chooses by the product id kept as the item's data, so the wording of the entries does
        // not matter. An id that is not offered gives -1 from findData(), which leaves no entry
        // selected.
        type->setCurrentIndex(type->findData(productId));
        w->findChild<QLineEdit *>(QStringLiteral("moduleVersion"))->setText(version);
        w->findChild<QLineEdit *>(QStringLiteral("moduleSerial"))->setText(serial);
        // A click on the button, rather than accepting the dialog directly, runs whatever the
        // dialog has connected to it.
        w->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
    };
}

// The object names of the toolbar's actions in their order. Names are compared instead of texts
// because they carry no shortcut letters and do not change with the language.
QStringList toolbarOrder(MainWindow &w)
{
    QStringList names;
    // actions() also lists actions that are hidden, which is why formWidgets() expects actionWifi
    // and actionBrowser here although both are invisible.
    for (QAction *a : child<QToolBar>(w, "mainToolBar")->actions())
        names << a->objectName();
    return names;
}

} // namespace

// Each test builds its simulated module first and the window on top of it; being declared earlier,
// the module also outlives the window. Tests of the bare form stop there, the others go on to
// initialize(), which runs the start-up sequence and returns false when it was refused. Boxes
// block their caller in an event loop of their own, so the answers to them have to be set up
// before the call that opens them. What the window keeps private is read through Access.
class TestMainWindowStartup : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and again before each data row, so rows of one
    // table do not see each other's changes to the sandbox.
    void init() { Sandbox::instance().reset(); }

    // ---------------------------------------------------------------- form

    void formWidgets()
    {
        // initialize() is left out on purpose of this check: the values below are those of the
        // form alone, such as "Unknown" for the module type, before start-up fills them in.
        SimulatedModule module;
        auto w = makeWindow(module);
        QCOMPARE(w->objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(w->font().pointSize(), 11);
        QCOMPARE(w->focusPolicy(), Qt::NoFocus);
        QCOMPARE(w->contextMenuPolicy(), Qt::NoContextMenu);
        QVERIFY(w->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(w->windowState().testFlag(Qt::WindowMaximized));
        QCOMPARE(w->centralWidget()->objectName(), QStringLiteral("centralWidget"));
        QCOMPARE(w->centralWidget()->focusPolicy(), Qt::NoFocus);

        auto *list = child<QListWidget>(*w, "list");
        // Differs from the 11 points of the window, so the list has to carry a font size of its
        // own rather than inherit it.
        QCOMPARE(list->font().pointSize(), 12);
        QCOMPARE(list->spacing(), 1);

        const QList<QPair<const char *, QString>> groups = {{"groupBoxNetwork", "Network Information"},
                                                            {"groupBoxModuleVersion", "Module Version"},
                                                            {"groupBoxSpace", "Flash Space"}};
        for (const auto &g : groups)
            QCOMPARE(child<QGroupBox>(*w, g.first)->title(), g.second);
        QCOMPARE(child<QGroupBox>(*w, "groupBoxNetwork")->minimumHeight(), 65);
        QCOMPARE(child<QGroupBox>(*w, "groupBoxSpace")->minimumHeight(), 65);

        // Label texts before start-up. Several are empty and get their value later: moduleVersion
        // and moduleSerial from the configuration block, labelBackgroundTask from
        // setBackgroundTask().
        const QList<QPair<const char *, QString>> labels = {
            {"labelEthernet", "Ethernet"}, {"labelEthernetAddress", "No address assigned"},
            {"labelUSBRNDIS", "USB RNDIS"}, {"labelRNDISAddress", "No address assigned"},
            {"moduleType", "Unknown"}, {"label_6", "Ver."}, {"moduleVersion", ""}, {"label_4", "S/N"},
            {"moduleSerial", ""}, {"labelRequired", "Required"}, {"labelAmountRequired", ""},
            {"labelAvailable", "Capacity"}, {"labelAmountAvailable", ""}, {"labelBackgroundTask", ""},
            {"version", "Unknown Version"}};
        for (const auto &l : labels)
            QCOMPARE(labelText(*w, l.first), l.second);
        QCOMPARE(child<QLabel>(*w, "labelEthernet")->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
        QCOMPARE(child<QLabel>(*w, "labelUSBRNDIS")->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
        // As narrow as their texts.
        QCOMPARE(child<QLabel>(*w, "label_6")->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
        QCOMPARE(child<QLabel>(*w, "label_4")->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
        QCOMPARE(child<QLabel>(*w, "moduleVersion")->minimumWidth(), 30);
        // The mask drops other alignment bits, so the check is that both of these are set and not
        // that they are the sole ones.
        QCOMPARE(child<QLabel>(*w, "version")->alignment() & (Qt::AlignLeft | Qt::AlignVCenter),
                 Qt::AlignLeft | Qt::AlignVCenter);

        auto *spinner = child<WaitingSpinnerWidget>(*w, "waitingSpinner");
        QCOMPARE(spinner->parentWidget(), w->centralWidget());
        // Qt disables the children along with a widget, so a spinner that disabled its parent here
        // would lock the whole central area, the image list included, while it turns.
        spinner->start();
        QVERIFY(w->centralWidget()->isEnabled()); // does not disable its parent
        spinner->stop();

        auto *bar = child<QToolBar>(*w, "mainToolBar");
        QCOMPARE(w->toolBarArea(bar), Qt::TopToolBarArea);
        QVERIFY(!bar->isMovable());
        QVERIFY(!bar->isFloatable());
        QCOMPARE(bar->iconSize(), QSize(40, 40));
        QCOMPARE(bar->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        QCOMPARE(bar->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(bar->focusPolicy(), Qt::NoFocus);
        // Compares the full list, so an added, missing or moved action fails. actionAdvanced and
        // actionEdit_config are not in the bar; they exist as children of the window, and
        // formActions() looks them up there.
        QCOMPARE(toolbarOrder(*w),
                 QStringList({"actionInstall", "actionRefreshCloud", "actionEditFeeds", "actionWifi", "actionBrowser",
                              "actionUsbMassStorage", "actionUsbRndis", "actionEraseModule", "actionCancel",
                              "actionShowLicense"}));
    }

    // One row per action, in the state the form gives it before initialize(). Where a text ends in
    // a bracketed key it repeats the shortcut column, as in "Refresh (r)" and "R", so a changed
    // shortcut means changing the text as well.
    void formActions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("checkable");

        QTest::newRow("install") << "actionInstall" << "Install (i)"
                                 << "Installs the selected operating system image to the internal flash." << "I"
                                 << false << true << false;
        QTest::newRow("refresh") << "actionRefreshCloud" << "Refresh (r)" << "Refresh image list from the Internet."
                                 << "R" << true << true << false;
        QTest::newRow("feeds") << "actionEditFeeds" << "Feeds (f)" << "Add/remove Feed Server sources." << "F" << true
                               << true << false;
        // Hidden and disabled in the bare form, though it already has its place in the toolbar.
        QTest::newRow("wifi") << "actionWifi" << "Wi-Fi networks (w)" << "Select a Wi-Fi network to connect to" << "W"
                              << false << false << false;
        // An invisible action counts as disabled as well.
        QTest::newRow("browser") << "actionBrowser" << "Online help (h)"
                                 << "Opens a web browser displaying the Brindle Forum." << "H" << false << false
                                 << false;
        QTest::newRow("mass storage") << "actionUsbMassStorage" << "Mass Storage (u)"
                                      << "Enables USB Mass Storage emulation to access internal eMMC partitions."
                                      << "U" << true << true << true;
        // Checkable like Mass Storage, because the action shows a state that can be on or off;
        // gadgetActions() finds it checked after start-up.
        QTest::newRow("rndis") << "actionUsbRndis" << "RNDIS (n)" << "Enables USB RNDIS network connection." << "N"
                               << true << true << true;
        QTest::newRow("erase") << "actionEraseModule" << "Erase Flash (c)" << "Discards all data on flash." << "C"
                               << true << true << false;
        QTest::newRow("exit") << "actionCancel" << "Exit (Esc)" << "Exits and boots the installed operating system."
                              << "Esc" << true << true << false;
        // An empty shortcut string stands for an action without a key.
        QTest::newRow("license") << "actionShowLicense" << "License" << "License Info." << "" << true << true
                                 << false;
        // No tool tip set: Qt shows the text.
        QTest::newRow("advanced") << "actionAdvanced" << "Advanced" << "Advanced" << "" << true << true << true;
        QTest::newRow("edit config")
            << "actionEdit_config" << "Edit config (e)"
            << "Opens the config.txt and cmdline.txt for the installed OS in a text editor." << "E" << false << true
            << false;
    }
    void formActions()
    {
        QFETCH(QString, name);
        SimulatedModule module;
        auto w = makeWindow(module);
        auto *a = w->findChild<QAction *>(name);
        // Stops the row here when the name is unknown, before the pointer is used.
        QVERIFY(a);
        // The window owns the actions, so they end with it and are found by findChild().
        QCOMPARE(a->parent(), w.get());
        // QTEST compares with the column of that name in the current row, so the columns need no
        // QFETCH of their own.
        QTEST(a->text(), "text");
        QTEST(a->toolTip(), "toolTip");
        QTEST(a->shortcut().toString(), "shortcut");
        QTEST(a->isEnabled(), "enabled");
        QTEST(a->isVisible(), "visible");
        QTEST(a->isCheckable(), "checkable");
        QVERIFY(!a->icon().isNull());
        // A QIcon made from a file name is not null even when the file cannot be read. Asking for
        // its sizes makes it load the picture, so a missing resource is noticed here.
        QVERIFY(!a->icon().availableSizes(QIcon::Normal, QIcon::Off).isEmpty());
    }

    void rndisIconFollowsItsState()
    {
        SimulatedModule module;
        auto w = makeWindow(module);
        const QIcon icon = w->findChild<QAction *>(QStringLiteral("actionUsbRndis"))->icon();
        // Off and On are the icon states Qt uses for an unchecked and a checked action. 40 pixels
        // is the icon size of the toolbar.
        const QImage off = icon.pixmap(40, QIcon::Normal, QIcon::Off).toImage();
        const QImage on = icon.pixmap(40, QIcon::Normal, QIcon::On).toImage();
        QVERIFY(!off.isNull());
        QVERIFY(!on.isNull());
        // When an icon lacks a picture for one state, Qt falls back to that of the other, and both
        // pixmaps would be valid but equal. The two must therefore differ as well as exist.
        QVERIFY(off != on);
        QCOMPARE(on, QIcon(QStringLiteral(":/icons/connect.png")).pixmap(40).toImage());
        QCOMPARE(off, QIcon(QStringLiteral(":/icons/disconnect.png")).pixmap(40).toImage());
    }

    // ------------------------------------------------------------- start-up

    void knownModule()
    {
        ModuleSpec spec;
        // Not a whole number of mebibytes, so that the rounding shows: 1000000000 / 1048576 is
        // 953.67, and the window is expected to hold 953.
        spec.reportedStorageBytes = 1000000000;
        // A write of the good block would put back the bytes it read; on a
        // read-only boot area it fails and shows its box.
        spec.configBlockReadOnly = true;
        SimulatedModule module(spec);
        auto w = makeWindow(module);
        // No box is expected; one that comes anyway is closed, so that the
        // test fails on it instead of waiting.
        ModalAnswer answers(ModalAnswer::dismiss());
        answers.setAfterLast(ModalAnswer::dismiss());
        QVERIFY(w->initialize());
        QCOMPARE(answers.titles(), QStringList());

        QVERIFY(QRegularExpression(titlePattern).match(w->windowTitle()).hasMatch());
        // The label repeats the window title, which a frameless window has no title bar to show.
        QCOMPARE(labelText(*w, "version"), w->windowTitle());
        QCOMPARE(labelText(*w, "moduleType"), ConfigBlock::productNameTable().at(27));
        QVERIFY(child<QLabel>(*w, "moduleType")->wordWrap());
        // The block holds 1, 1 and 0 for the version. The first two become the digits of "V1.1"
        // and the last a letter counted from A, so 0 gives "V1.1A" and 1 would give a B, as in
        // blockAtOldLocationIsMoved().
        QCOMPARE(labelText(*w, "moduleVersion"), QStringLiteral("V1.1A"));
        QCOMPARE(labelText(*w, "moduleSerial"), QStringLiteral("01234567"));
        // Product id on four digits, then the two version digits, then the letter's number on two:
        // 27, 1, 1, 0 gives 0027 1 1 00. A "V1.2B" of product 28 gives 00281201 in the same way.
        QCOMPARE(Access::pid8(*w), QStringLiteral("00271100"));
        QCOMPARE(Access::flashSizeMb(*w), 953);

        // The zeroconf host name; no "kobs-ng" on eMMC.
        QCOMPARE(module.avahiSetHostName.calls().size(), 1);
        // mid(1) drops the program name from argv. The one argument left is the host name and the
        // serial number joined by a hyphen, so modules with the same host name still differ on the
        // network.
        QCOMPARE(module.avahiSetHostName.calls().at(0).argv.mid(1), QStringList{"zarn-sim-01234567"});
        QVERIFY(module.kobsNg.calls().isEmpty());

        // The services: catalogue, poller running, list set up.
        QVERIFY(Access::imageList(*w));
        // The catalogue gets the same eight digits as the window.
        QCOMPARE(Access::imageList(*w)->pid8, QStringLiteral("00271100"));
        QVERIFY(Access::mediaPoller(*w)->isRunning());
        auto *list = child<QListWidget>(*w, "list");
        QCOMPARE(list->iconSize(), QSize(32, 32));
        QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(QString::fromLatin1(list->itemDelegate()->metaObject()->className()),
                 QStringLiteral("TwoIconsDelegate"));
        QCOMPARE(list->itemDelegate()->parent(), w.get());
        // Start-up by itself leaves the status idle; it is showWaiting() that turns it to
        // scanning.
        QCOMPARE(Access::status(*w).load(), int(STATUS_IDLE));

        // The block on flash was good: nothing written.
        QCOMPARE(module.configBlockOnFlash(),
                 SimulatedModule::factoryBlock(27, 1, 1, 0, spec.serialNumber));
        QVERIFY(!Access::configBlock(*w)->needsWrite());
    }

    void hostNameWithoutEtcHostname()
    {
        ModuleSpec spec;
        // Without a host name "unknown" takes its place, and the serial number still follows it.
        spec.hostname = QByteArray();
        SimulatedModule module(spec);
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        QCOMPARE(module.avahiSetHostName.calls().at(0).argv.mid(1), QStringList{"unknown-01234567"});
    }

    // Two ways for start-up to end at the module itself: an SoC name that is not recognised, and a
    // recognised one whose revision is refused. The titles tell which check stopped it.
    void refusedModules_data()
    {
        QTest::addColumn<QByteArray>("socId");
        QTest::addColumn<QByteArray>("revision");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown SoC") << QByteArray("i.MX9") << QByteArray() << "Module Detection failed"
                                     << "Failed to detect the basic module type. Cannot continue.";
        QTest::newRow("early sample")
            << QByteArray("i.MX7D") << QByteArray("1.0") << "Unsupported Module Type"
            << "This module is an early sample which is not supported by the Kelvane Flashcraft due to chip issues.";
    }
    void refusedModules()
    {
        QFETCH(QByteArray, socId);
        QFETCH(QByteArray, revision);
        ModuleSpec spec;
        spec.storage = ModuleSpec::RawNand;
        spec.socId = socId;
        spec.revision = revision;
        SimulatedModule module(spec);
        auto w = makeWindow(module);
        // Has to stand before initialize(): the box blocks inside that call, and nothing after it
        // would get to run and close it.
        ModalAnswer answers(ModalAnswer::click(QMessageBox::Close));
        QVERIFY(!w->initialize());
        QCOMPARE(answers.count(), 1);
        QTEST(answers.seen()[0].title, "title");
        QTEST(answers.seen()[0].text, "text");
        QCOMPARE(answers.seen()[0].icon, QMessageBox::Critical);
        // RNDIS was switched on first, before the module was known.
        QVERIFY(module.gadgetWorld->bound);
        // The network gadget is the one bound, so RNDIS is up even though start-up ends in a
        // refusal.
        QCOMPARE(module.gadgetWorld->bound->name, QByteArray("grndis"));
        // Nothing of the later steps ran.
        QVERIFY(!Access::imageList(*w));
        // Both services are still null, so after a refused start-up neither the list nor the
        // poller may be used.
        QVERIFY(!Access::mediaPoller(*w));
        QVERIFY(module.avahiSetHostName.calls().isEmpty());
        // Still the form's text: the title and this label are set at a later step than the one
        // that refused the module.
        QCOMPARE(labelText(*w, "version"), QStringLiteral("Unknown Version"));
    }

    void noBlockOnEmmcAsksForOne()
    {
        ModuleSpec spec;
        // Leaves the place of the block empty, so reading it fails and the user has to type the
        // data in.
        spec.configBlock = false;
        SimulatedModule module(spec);
        auto w = makeWindow(module);
        // The answers are used in the order in which the boxes come: first the message that
        // reading failed, then the dialog for the data.
        ModalAnswer answers(
            {ModalAnswer::click(QMessageBox::Ok), typeBlock(28, QStringLiteral("V1.2B"), QStringLiteral("00000042"))});
        QVERIFY(w->initialize());
        QCOMPARE(answers.titles(), QStringList({"Reading Config Block failed", "Kelvane Config Block"}));
        QCOMPARE(answers.seen()[0].text,
                 QStringLiteral("Reading the Kelvane Config Block failed, the Kelvane Config Block might be erased or "
                                "corrupted. Please restore the Config Block using the information on the Modules "
                                "Sticker before continuing."));
        QVERIFY(module.kobsNg.calls().isEmpty());

        // Written to the flash at once, and shown.
        const std::unique_ptr<ConfigBlock> onFlash(new ConfigBlock(module.configBlockOnFlash()));
        // Reads the flash back through ConfigBlock instead of looking at the object in the window,
        // so what is checked is the block as stored. The cast gives QCOMPARE two values of the
        // same type.
        QCOMPARE(int(onFlash->getProductId()), 28);
        QCOMPARE(onFlash->getSerialNumber(), QStringLiteral("00000042"));
        QCOMPARE(onFlash->getProductVersion(), QStringLiteral("V1.2B"));
        // The flag is cleared after a write that worked. failedWriteIsShownAndKeptFlagged() has
        // the opposite case.
        QVERIFY(!Access::configBlock(*w)->needsWrite());
        QCOMPARE(labelText(*w, "moduleSerial"), QStringLiteral("00000042"));
        QCOMPARE(labelText(*w, "moduleVersion"), QStringLiteral("V1.2B"));
        // 0028 for the product, 1 and 2 for the version, 01 for the letter B.
        QCOMPARE(Access::pid8(*w), QStringLiteral("00281201"));
        // Carries the typed serial number, so the host name is set after the block has been
        // recovered and not before.
        QCOMPARE(module.avahiSetHostName.calls().at(0).argv.mid(1), QStringList{"zarn-sim-00000042"});
        // The dialog offered this module's types.
        QVERIFY(QRegularExpression(titlePattern).match(w->windowTitle()).hasMatch());
    }

    // kobs-ng's exit code decides whether a box of its own comes first. A failure adds that box
    // and stops nothing: the same two steps follow in both rows.
    void noBlockOnRawNandRunsKobsNgFirst_data()
    {
        QTest::addColumn<int>("kobsNgExit");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("restored") << 0 << QStringList{"Reading Config Block failed", "Kelvane Config Block"};
        QTest::newRow("restoring failed")
            << 1
            << QStringList{"Restoring Boot Configuration Block failed", "Reading Config Block failed",
                           "Kelvane Config Block"};
    }
    void noBlockOnRawNandRunsKobsNgFirst()
    {
        QFETCH(int, kobsNgExit);
        QFETCH(QStringList, titles);
        ModuleSpec spec;
        spec.storage = ModuleSpec::RawNand;
        spec.configBlock = false;
        SimulatedModule module(spec);
        module.kobsNg.setExitCode(kobsNgExit);
        auto w = makeWindow(module);
        // -1 stands for a box that never came. 0 would mean that the first box was shown before
        // kobs-ng had run, so the expected 1 proves the order.
        int kobsNgCallsAtFirstBox = -1;
        QList<ModalAnswer::Action> actions;
        // One click on Ok for each title but the last, which is the dialog and gets typeBlock()
        // after the loop. Exit code 0 has two titles and so one click, exit code 1 has three
        // titles and two clicks.
        for (int i = 0; i < titles.size() - 1; ++i) {
            // i is copied because the loop variable is gone when the box opens; the rest is by
            // reference, since the counter has to be written back to the test and the module read
            // as it is at that moment.
            actions << [&, i](QWidget *box) {
                if (i == 0)
                    kobsNgCallsAtFirstBox = module.kobsNg.calls().size();
                static_cast<QMessageBox *>(box)->button(QMessageBox::Ok)->click();
            };
        }
        actions << typeBlock(41, QStringLiteral("V1.1A"), QStringLiteral("00000007"));
        ModalAnswer answers(actions);
        QVERIFY(w->initialize());
        QCOMPARE(answers.titles(), titles);
        if (kobsNgExit)
            QCOMPARE(answers.seen()[0].text,
                     QStringLiteral("Restoring Boot Configuration Block failed. Please check the logfile in "
                                    "/var/volatile/zarn.log and contact the Kelvane support."));
        QCOMPARE(kobsNgCallsAtFirstBox, 1);
        // argv without the program name. at(0) is the call counted at the first box.
        QCOMPARE(module.kobsNg.calls().at(0).argv.mid(1), QStringList({"init", "-v", "-w", "/dev/null"}));

        const std::unique_ptr<ConfigBlock> onFlash(new ConfigBlock(module.configBlockOnFlash()));
        // Also with a failed kobs-ng the typed block reaches the flash.
        QCOMPARE(int(onFlash->getProductId()), 41);
        QCOMPARE(onFlash->getSerialNumber(), QStringLiteral("00000007"));
        // No Mass Storage on raw NAND.
        QVERIFY(!toolbarOrder(*w).contains(QStringLiteral("actionUsbMassStorage")));
    }

    // Two ways to leave the dialog without giving data; start-up must treat them alike.
    void dialogRefusedPowersOff_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Cancel") << false;
        QTest::newRow("Escape") << true;
    }
    void dialogRefusedPowersOff()
    {
        QFETCH(bool, escape);
        ModuleSpec spec;
        spec.configBlock = false;
        SimulatedModule module(spec);
        auto w = makeWindow(module);
        // The first box is accepted in both rows; they differ in how the dialog after it is left.
        ModalAnswer answers({ModalAnswer::click(QMessageBox::Ok),
                             escape ? ModalAnswer::key(Qt::Key_Escape)
                                    : ModalAnswer::clickDialogButton(QDialogButtonBox::Cancel)});
        QVERIFY(!w->initialize());
        QCOMPARE(answers.count(), 2);
        // Without a block start-up ends early: no ConfigBlock object is kept, and neither the
        // poller nor the list has been made.
        QVERIFY(!Access::configBlock(*w));
        QVERIFY(!Access::mediaPoller(*w));
        QVERIFY(!Access::imageList(*w));
        // The place of the block still reads as 512 zero bytes: nothing half filled in was
        // written.
        QCOMPARE(module.configBlockOnFlash(), QByteArray(512, '\0'));
    }

    // The flash refuses the typed block: the user is told, start-up goes on,
    // and the block stays flagged for the next installation. The box comes
    // before the title is set: the block is written first.
    void failedWriteIsShownAndKeptFlagged()
    {
        ModuleSpec spec;
        spec.configBlock = false;
        // Together with the missing block this makes the one write of start-up fail: there is a
        // typed block to store and no way to store it.
        spec.configBlockReadOnly = true;
        SimulatedModule module(spec);
        auto w = makeWindow(module);
        QString titleAtBox = QStringLiteral("not seen");
        QString serialAtBox;
        ModalAnswer answers({ModalAnswer::click(QMessageBox::Ok),
                             typeBlock(27, QStringLiteral("V1.1A"), QStringLiteral("00000005")), [&](QWidget *box) {
                                 // Title and serial number have to be taken while the box is open.
                                 // Once initialize() returns both are set, and the order could no
                                 // longer be seen.
                                 titleAtBox = w->windowTitle();
                                 serialAtBox = labelText(*w, "moduleSerial");
                                 static_cast<QMessageBox *>(box)->button(QMessageBox::Close)->click();
                             }});
        QVERIFY(w->initialize());
        QCOMPARE(answers.titles(),
                 QStringList({"Reading Config Block failed", "Kelvane Config Block", "Writing Config Block failed"}));
        QCOMPARE(answers.seen()[2].icon, QMessageBox::Critical);
        QVERIFY(answers.seen()[2].text.contains(QStringLiteral("written again with the next installation")));
        // Says something only because the list of titles above has shown that the third box came;
        // without that box titleAtBox would still hold its starting text, which does not match
        // either.
        QVERIFY(!QRegularExpression(titlePattern).match(titleAtBox).hasMatch());
        QCOMPARE(serialAtBox, QString());
        // The typed data stays in memory with the flag set, while the flash keeps its zeros. The
        // window therefore shows a serial number that is not stored yet.
        QVERIFY(Access::configBlock(*w)->needsWrite());
        QCOMPARE(module.configBlockOnFlash(), QByteArray(512, '\0'));
        // Start-up went on.
        QCOMPARE(labelText(*w, "moduleSerial"), QStringLiteral("00000005"));
        QVERIFY(Access::mediaPoller(*w)->isRunning());
    }

    // A block found only at the old location moves to the standard one.
    void blockAtOldLocationIsMoved()
    {
        // The standard place stays empty, so the block written below is the one there is to find.
        ModuleSpec spec;
        spec.configBlock = false;
        SimulatedModule module(spec);
        const QByteArray block = SimulatedModule::factoryBlock(29, 1, 2, 1, 99);
        {
            // The inner scope closes the file before the window is made. QFile buffers what is
            // written, and the close is what flushes it for the reader.
            QFile user(module.userArea->path());
            // ReadWrite, because QFile empties an ordinary file that is opened with WriteOnly
            // alone.
            QVERIFY(user.open(QIODevice::ReadWrite));
            QVERIFY(user.seek(ModuleInformation::ALTERNATIVE_CONFIG_BLOCK_OFFSET));
            QCOMPARE(user.write(block), qint64(block.size()));
        }
        auto w = makeWindow(module);
        // No answers at all: a block at the old place is taken without asking the user anything.
        ModalAnswer answers(QList<ModalAnswer::Action>{});
        QVERIFY(w->initialize());
        QCOMPARE(answers.count(), 0);
        const std::unique_ptr<ConfigBlock> onFlash(new ConfigBlock(module.configBlockOnFlash()));
        QCOMPARE(int(onFlash->getProductId()), 29);
        // The move has been written already, so nothing is left for the next installation.
        QVERIFY(!Access::configBlock(*w)->needsWrite());
        // From the 1, 2 and 1 given to factoryBlock() above; the last 1 is the letter B.
        QCOMPARE(labelText(*w, "moduleVersion"), QStringLiteral("V1.2B"));
    }

    // ---------------------------------------------------------- USB gadget

    void gadgetActions()
    {
        SimulatedModule module;
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        QVERIFY(toolbarOrder(*w).contains(QStringLiteral("actionUsbMassStorage")));
        auto *rndis = w->findChild<QAction *>(QStringLiteral("actionUsbRndis"));
        QVERIFY(rndis->isEnabled());
        // Checked without a click: start-up has switched RNDIS on, and the action shows it.
        QVERIFY(rndis->isChecked());
        UsbGadget *gadget = Access::usbGadget(*w);
        // The bare device name, without "/dev/".
        QCOMPARE(gadget->storageDevice(), QStringLiteral("mmcblk0"));
        FakeGadgetLibrary::Gadget *ms = module.gadgetWorld->gadget("gms");
        // Checked before it is followed: the lookup gives null when the gadget was not made.
        QVERIFY(ms);
        // Serial number and product name come from the configuration block, so the gadgets get
        // them after the block has been read.
        QCOMPARE(ms->strings.serial, QByteArray("01234567"));
        QCOMPARE(ms->strings.product, ConfigBlock::productNameTable().at(27).toUtf8());
        FakeGadgetLibrary::Gadget *net = module.gadgetWorld->gadget("grndis");
        QVERIFY(net);
        QCOMPARE(net->strings.serial, QByteArray("01234567"));
    }

    // Each row makes one call to the gadget library fail. A gadget that cannot be made costs its
    // own action and leaves the other one working; a library that does not start costs both.
    void gadgetFailures_data()
    {
        QTest::addColumn<QByteArray>("failingCall");
        QTest::addColumn<bool>("massStorageEnabled");
        QTest::addColumn<bool>("rndisEnabled");
        QTest::newRow("mass storage gadget cannot be made") << QByteArray("createGadget gms") << false << true;
        QTest::newRow("RNDIS gadget cannot be made") << QByteArray("createGadget grndis") << true << false;
        QTest::newRow("no gadget library at all") << QByteArray("init") << false << false;
    }
    void gadgetFailures()
    {
        QFETCH(QByteArray, failingCall);
        SimulatedModule module;
        // Starting the library has a result of its own; failures of later calls are entered under
        // the name of the call and of the gadget, such as "createGadget gms".
        if (failingCall == "init")
            module.gadgetWorld->initResult = GadgetLibrary::ERROR_NOT_FOUND;
        else
            module.gadgetWorld->failures.insert(failingCall, GadgetLibrary::ERROR_INVALID_PARAM);
        auto w = makeWindow(module);
        // USB trouble does not stop start-up, so this is true in all three rows.
        QVERIFY(w->initialize());
        QTEST(w->findChild<QAction *>(QStringLiteral("actionUsbMassStorage"))->isEnabled(), "massStorageEnabled");
        QTEST(w->findChild<QAction *>(QStringLiteral("actionUsbRndis"))->isEnabled(), "rndisEnabled");
        // On eMMC the failed action stays in the toolbar, merely disabled. On raw NAND it is taken
        // out, as noBlockOnRawNandRunsKobsNgFirst() checks.
        QVERIFY(toolbarOrder(*w).contains(QStringLiteral("actionUsbMassStorage")));
    }

    // ------------------------------------------------------------ status

    void backgroundTask_data()
    {
        // Spinner and text follow the task in all rows; the status does not. A start turns idle,
        // failed and aborted into scanning but leaves an installation alone, and an end goes back
        // to idle from scanning only. Without this a finished download of the list would make a
        // running installation look idle.
        QTest::addColumn<int>("start");
        QTest::addColumn<bool>("active");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("spinning");
        QTest::addColumn<QString>("text");
        const QString busy = QStringLiteral("Loading image list");
        QTest::newRow("idle, starts") << int(STATUS_IDLE) << true << int(STATUS_SCANNING) << true << busy;
        QTest::newRow("scanning, ends") << int(STATUS_SCANNING) << false << int(STATUS_IDLE) << false << "";
        QTest::newRow("installing, starts: stays installing")
            << int(STATUS_INSTALLING) << true << int(STATUS_INSTALLING) << true << busy;
        QTest::newRow("installing, ends: stays installing")
            << int(STATUS_INSTALLING) << false << int(STATUS_INSTALLING) << false << "";
        QTest::newRow("installed, ends: stays") << int(STATUS_INSTALLED) << false << int(STATUS_INSTALLED) << false
                                                << "";
        QTest::newRow("failed, starts") << int(STATUS_FAILED) << true << int(STATUS_SCANNING) << true << busy;
        QTest::newRow("aborted, starts") << int(STATUS_ABORTED) << true << int(STATUS_SCANNING) << true << busy;
        QTest::newRow("idle, ends") << int(STATUS_IDLE) << false << int(STATUS_IDLE) << false << "";
    }
    void backgroundTask()
    {
        QFETCH(int, start);
        QFETCH(bool, active);
        SimulatedModule module;
        auto w = makeWindow(module);
        auto *spinner = child<WaitingSpinnerWidget>(*w, "waitingSpinner");
        // The text of a task that runs before.
        w->setBackgroundTask(true, QStringLiteral("earlier"));
        // Set after the call above, because that call changes the status itself; the other way
        // round the row would not begin from its own state.
        Access::status(*w) = start;
        w->setBackgroundTask(active, QStringLiteral("Loading image list"));
        QTEST(Access::status(*w).load(), "status");
        QTEST(spinner->isSpinning(), "spinning");
        QTEST(labelText(*w, "labelBackgroundTask"), "text");
    }

    void showWaiting()
    {
        // initialize() comes first and leaves the status idle, so the change to scanning below is
        // the work of showWaiting().
        SimulatedModule module;
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        QCOMPARE(Access::status(*w).load(), int(STATUS_IDLE));
        w->showWaiting();
        QVERIFY(w->isVisible());
        QVERIFY(w->windowState().testFlag(Qt::WindowMaximized));
        QCOMPARE(Access::status(*w).load(), int(STATUS_SCANNING));
        QVERIFY(child<WaitingSpinnerWidget>(*w, "waitingSpinner")->isSpinning());
        QCOMPARE(labelText(*w, "labelBackgroundTask"), QStringLiteral("Waiting for external media or network..."));
    }

    // ------------------------------------------------------ dialogs and boxes

    void exitDialog_data()
    {
        // The key pressed in the box and what the application's event loop then returns.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("exitCode"); // -1: the loop goes on
        QTest::newRow("p powers off") << int(Qt::Key_P) << 2;
        QTest::newRow("r reboots") << int(Qt::Key_R) << 1;
        QTest::newRow("Escape returns to the menu") << int(Qt::Key_Escape) << -1;
        QTest::newRow("m returns to the menu") << int(Qt::Key_M) << -1;
    }
    void exitDialog()
    {
        QFETCH(int, key);
        QFETCH(int, exitCode);
        SimulatedModule module;
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));

        QStringList buttons;
        ModalAnswer answers([&](QWidget *box) {
            QCOMPARE(box->parentWidget(), w.get());
            // Text and shortcut in one string, as in "&Reboot=R", so that a key assigned to the
            // wrong button is found.
            for (QAbstractButton *b : static_cast<QMessageBox *>(box)->buttons())
                buttons << b->text() + QLatin1Char('=') + b->shortcut().toString();
            QTest::keyClick(box, Qt::Key(key));
        });
        // Through the window's Escape shortcut, as a user would.
        QTimer start;
        // Fires once the loop of exec() runs. The box must be opened from inside that loop, since
        // its exit code is what the test reads.
        start.setSingleShot(true);
        connect(&start, &QTimer::timeout, w.get(), [&] {
            // Does not return before the box is answered, as the box runs its own loop inside this
            // key press. For P and R the application has then been told to end already, and the
            // timer set next does not get its turn.
            QTest::keyClick(w.get(), Qt::Key_Escape);
            // Reached only when the box left the loop running.
            QTimer::singleShot(0, w.get(), [] { QCoreApplication::exit(-1); });
        });
        start.start(0);
        // 2 or 1 comes from the choice in the box, -1 from the timer above after a return to the
        // menu.
        QCOMPARE(QApplication::exec(), exitCode);

        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.seen()[0].title, QStringLiteral("Exit Kelvane Flashcraft"));
        QCOMPARE(answers.seen()[0].text, QStringLiteral("Do you want to power off or reboot the module?"));
        QCOMPARE(answers.seen()[0].icon, QMessageBox::Information);
        // The order of buttons in a message box depends on the platform's style, so they are
        // sorted. "&" sorts before letters, which puts "Return to &menu" last.
        buttons.sort();
        QCOMPARE(buttons, QStringList({"&Power off=P", "&Reboot=R", "Return to &menu=M"}));
        // Going back to the menu leaves the window open; the two other choices close it.
        QCOMPARE(w->isVisible(), exitCode == -1);
    }

    void licenceDialog()
    {
        SimulatedModule module;
        auto w = makeWindow(module);
        QFile file(QStringLiteral(":/LICENSE.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString licence = QString::fromUtf8(file.readAll());
        // With an empty resource the comparison further down would also pass for an empty dialog.
        QVERIFY(!licence.isEmpty());

        // Text and default state are copied out while the dialog is open and compared after it has
        // closed.
        QString shownText;
        bool okIsDefault = false;
        ModalAnswer answers([&](QWidget *d) {
            auto *dialog = qobject_cast<ScrollTextDialog *>(d);
            QVERIFY(dialog);
            QVERIFY(!dialog->parentWidget());
            shownText = dialog->textView()->toPlainText();
            QCOMPARE(dialog->buttonBox()->standardButtons(),
                     QDialogButtonBox::StandardButtons(QDialogButtonBox::Ok));
            // Read before the key press below, which closes the dialog. Return presses the default
            // button, so this is also why that key works.
            okIsDefault = dialog->buttonBox()->button(QDialogButtonBox::Ok)->isDefault();
            QTest::keyClick(d, Qt::Key_Return);
        });
        // Blocks until the dialog is closed, hence the answer set up before it.
        w->findChild<QAction *>(QStringLiteral("actionShowLicense"))->trigger();
        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.seen()[0].title, QStringLiteral("License"));
        // The plain text equals the resource exactly, so the licence is shown whole and none of it
        // is taken for markup.
        QCOMPARE(shownText, licence);
        QVERIFY(okIsDefault);
    }

    void errorMountingBox()
    {
        SimulatedModule module;
        auto w = makeWindow(module);
        QWidget *parent = nullptr;
        // The parent is noted while the box exists and compared after errorMounting() has
        // returned.
        ModalAnswer answers([&](QWidget *box) {
            parent = box->parentWidget();
            static_cast<QMessageBox *>(box)->button(QMessageBox::Close)->click();
        });
        w->errorMounting(QStringLiteral("/dev/sda1"));
        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.seen()[0].title, QStringLiteral("Error mounting"));
        QCOMPARE(answers.seen()[0].text, QStringLiteral("Error mounting external device (/dev/sda1)"));
        QCOMPARE(answers.seen()[0].icon, QMessageBox::Critical);
        QCOMPARE(parent, w.get());
    }

    // A stick with more partitions that cannot be mounted than boxes may
    // open: one box per partition, each running its event loop on top of
    // the last, until the cap; the rest are only logged. The boxes are left
    // open until every partition has been tried.
    void mountErrorBoxesAreCapped()
    {
        Sandbox &sb = Sandbox::instance();
        SimulatedModule module;
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        // Made before the stick appears, because the test counts messages from here on, including
        // those of partitions that get no box.
        MessageLog log;

        // Partitions with a file system that the mount fails on (whether
        // this machine could mount FAT or not).
        ToolStub mount = sb.stubPathTool(QStringLiteral("mount"));
        mount.setScript("echo 'mount: wrong fs type' >&2; exit 32\n");
        // Three more than may have a box, so that both sides of the cap are seen.
        const int partitions = StackedBoxes::Max + 3;
        // 2 MiB for each partition and 2 MiB over for the partition tables that GPT keeps at both
        // ends and for alignment. Ten partitions would give 22 << 20 bytes.
        const QString file = makeImageFile(sb.makeTempDir(QStringLiteral("stick")) + QStringLiteral("/stick.img"),
                                           (2 * partitions + 2) << 20);
        QByteArray table = "label: gpt\n";
        // An sfdisk line with an empty start takes the next free place, here for 2 MiB.
        for (int i = 0; i < partitions; ++i)
            table += ",2M\n";
        QVERIFY(runTool(QStringLiteral("sfdisk"), {QStringLiteral("-q"), file}, table));
        LoopDevice stick(file);
        stick.addAlias(QStringLiteral("sdz"));
        // Follows the table and the alias, as the loop below opens /dev/sdz1 and its successors.
        sb.refreshPartitions();
        for (int i = 1; i <= partitions; ++i) {
            // "ZB" and six digits make eight characters, within the eleven that a FAT label can
            // have.
            const QString label = QStringLiteral("ZB%1").arg(QRandomGenerator::global()->bounded(100000, 999999));
            const QString partition = QStringLiteral("/dev/sdz%1").arg(i);
            QVERIFY(runTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-n"), label, partition}));
        }

        // The condition tells when the boxes may close: once a message for the last partition has
        // been logged. Closing them earlier would make room for new ones, and the cap would not be
        // reached. The watch has to exist before the stick is marked removable, as boxes can come
        // from then on.
        StackedBoxWatch watch(
            [&] { return log.count(QStringLiteral("Error mounting external device")) >= partitions; });
        // Read from now on.
        sb.writeFile(QStringLiteral("/sys/block/sdz/removable"), "1\n");
        QVERIFY(watch.waitUntilClosed(60000));
        const int peak = watch.peak();

        // One message per partition, whether it got a box or not.
        QCOMPARE(log.count(QStringLiteral("Error mounting external device")), partitions);
        QCOMPARE(peak, int(StackedBoxes::Max));
        // partitions is Max + 3 and the peak is Max, so three are left that were logged without a
        // box.
        QCOMPARE(log.count(QStringLiteral("mount error boxes are open already")), partitions - peak);
        // The last partition was tried as well: reaching the cap does not end the round over the
        // stick.
        QVERIFY(log.contains(QStringLiteral("error mounting \"/dev/sdz%1\"").arg(partitions)));
    }

    void onQueryStoresTheAnswer()
    {
        SimulatedModule module;
        auto w = makeWindow(module);
        ModalAnswer answers(ModalAnswer::click(QMessageBox::No));
        // Starts as NoButton, which no click gives, so the No below must have been stored by
        // onQuery(). The pointer to this local is good because the call returns after the box is
        // answered.
        QMessageBox::StandardButton answer = QMessageBox::NoButton;
        w->onQuery(QStringLiteral("Really?"), QStringLiteral("Question"), &answer);
        QCOMPARE(answer, QMessageBox::No);
        QCOMPARE(answers.seen()[0].title, QStringLiteral("Question"));
        QCOMPARE(answers.seen()[0].text, QStringLiteral("Really?"));
    }

    void progressDialog()
    {
        SimulatedModule module;
        auto w = makeWindow(module);
        w->show();
        // Unlike the boxes in this class it returns while the dialog is open, so the test needs no
        // prepared answer and reads the dialog directly.
        w->showProgressDialog(QStringLiteral("Discarding all data on internal eMMC..."));
        QProgressDialog *d = Access::progressDialog(*w);
        QVERIFY(d);
        QVERIFY(d->isVisible());
        QVERIFY(d->isModal());
        QCOMPARE(d->parentWidget(), w.get());
        QCOMPARE(d->labelText(), QStringLiteral("Discarding all data on internal eMMC..."));
        // A range from 0 to 0 makes Qt show a busy bar without a percentage.
        QCOMPARE(d->minimum(), 0);
        QCOMPARE(d->maximum(), 0);
        // No Cancel button, and the window flags below leave out the close button too: the user is
        // given no button to end the work half way.
        QVERIFY(!d->findChild<QPushButton *>());
        const Qt::WindowFlags f = d->windowFlags();
        QVERIFY(f.testFlag(Qt::WindowTitleHint));
        QVERIFY(f.testFlag(Qt::CustomizeWindowHint));
        QVERIFY(!f.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!f.testFlag(Qt::WindowMinMaxButtonsHint));
        // A visible modal dialog keeps input from the other windows of the program, so it goes
        // before the test ends.
        d->hide();
    }

    void networkManagerHasItsOwnCacheFolder()
    {
        SimulatedModule module;
        auto w = makeWindow(module);
        QNetworkAccessManager *m = w->networkManager();
        // A second call gives the same object: the manager is made once and then kept, and being a
        // child of the window it ends with it.
        QCOMPARE(w->networkManager(), m);
        QCOMPARE(m->parent(), w.get());
        auto *cache = qobject_cast<QNetworkDiskCache *>(m->cache());
        QVERIFY(cache);
        // QNetworkDiskCache adds the final slash itself when the folder is set without one.
        QCOMPARE(cache->cacheDirectory(), QStringLiteral("/tmp/zarn-netcache/"));
        // 8388608 bytes, well under the 50 MB that the class allows by default.
        QCOMPARE(cache->maximumCacheSize(), qint64(8 * 1024 * 1024));
    }

    void languageChangeKeepsTheIdentity()
    {
        SimulatedModule module;
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        // Stands in for an address that was found earlier, so that the reset by the language
        // change can be seen.
        child<QLabel>(*w, "labelRNDISAddress")->setText(QStringLiteral("192.168.11.1"));
        QEvent change(QEvent::LanguageChange);
        // sendEvent() delivers at once and does not take the event over, so an event on the stack
        // will do; postEvent() would need one from the heap.
        QApplication::sendEvent(w.get(), &change);
        // The form's texts are set anew, which wipes what was put into its labels. The address
        // stays at its default, while serial number, capacity and version have to be filled in
        // again after the reset, and the checks below make sure of that.
        QCOMPARE(labelText(*w, "labelRNDISAddress"), QStringLiteral("No address assigned"));
        QCOMPARE(labelText(*w, "moduleSerial"), QStringLiteral("01234567"));
        // Not the empty text of the bare form: after start-up a language change without a chosen
        // image gives "Unknown".
        QCOMPARE(labelText(*w, "labelAmountRequired"), QStringLiteral("Unknown"));
        QCOMPARE(labelText(*w, "labelAmountAvailable"), QStringLiteral("64 MB"));
        QVERIFY(QRegularExpression(titlePattern).match(labelText(*w, "version")).hasMatch());
    }

    // The poller is stopped and joined before the window's children go.
    void cleanEnd()
    {
        SimulatedModule module;
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        // A QPointer turns null when the thread object is deleted, so it can still be asked after
        // the window has gone.
        QPointer<MediaPollThread> poller = Access::mediaPoller(*w);
        QVERIFY(poller->isRunning());
        // The poller reads the module information: when that goes, the
        // poller must have ended.
        bool pollerRunningAtModuleEnd = true;
        // Runs inside w.reset(), while the module information is being destroyed. A poller that is
        // already deleted counts as ended, as does one that still exists but has finished.
        connect(Access::moduleInfo(*w), &QObject::destroyed, this,
                [&] { pollerRunningAtModuleEnd = poller && !poller->isFinished(); });
        // Its first scan is due after 100 ms.
        QTest::qWait(110);
        // Destroys the window here, with the locals used by the connected function still alive.
        w.reset();
        QVERIFY(!pollerRunningAtModuleEnd);
        QVERIFY(poller.isNull());
    }
};

ZARN_SANDBOX_WINDOW_TEST_MAIN(TestMainWindowStartup)
#include "tst_mainwindow_startup.moc"
