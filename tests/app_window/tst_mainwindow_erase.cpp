// Erase Flash and the USB modes on the real main window over a simulated
// module: the confirmation, a real discard of the loop devices behind the
// eMMC links, "flash_erase" stubs on raw NAND, the configuration block
// written back, the erase threads' results, the gadget's actions after
// failed switches, and the one guard of the flash shared by installing,
// erasing and the mass storage.
#include "configblock.h"
#include "imagemapkeys.h"
#include "installerstatus.h"
#include "modalanswer.h"
#include "screenshot.h"
#include "testhelpers.h"
#include "windowtest.h"

#include <QPainter>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolBar>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

using namespace zarn::test;

namespace {

const QString discardText = QStringLiteral(
    "This discards all data on the internal eMMC, including boot loader and boot loader configuration. After this "
    "operation you either need to install an image or use the module's recovery mode to boot back into Kelvane "
    "Flashcraft. Continue?");
const QString eraseText = QStringLiteral(
    "This erases all data on the internal raw NAND flash, including boot loader and boot loader configuration as "
    "well as wear leveling information. After this operation you either need to install an image or use the "
    "module's recovery mode to boot back into Kelvane Flashcraft. Continue?");
const QString writeFailedTitle = QStringLiteral("Writing Config Block failed");
const QString notRemovedText = QStringLiteral(
    "Warning: The mass storage has not been properly removed on the USB host side. Remove USB flash drive anyway?");
const QString udcState = QStringLiteral("/sys/class/udc/ci_hdrc.0/state");
const QString goFile = QStringLiteral("/run/erase-go");

bool onToolbar(MainWindow &w, const char *name)
{
    return child<QToolBar>(w, "mainToolBar")->actions().contains(action(w, name));
}

QByteArray pattern(int size, quint8 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed) | 1); // never zero
    return bytes;
}

// Data where the discard must reach: both ends of the user area, all of boot
// area 1, boot area 0 up to the configuration block.
void fillEmmc(SimulatedModule &module)
{
    const qint64 user = qint64(module.userArea->sizeBytes());
    QVERIFY(writeAt(QStringLiteral("/dev/mmcblk0"), 0, pattern(1 << 20, 1)));
    QVERIFY(writeAt(QStringLiteral("/dev/mmcblk0"), user - (1 << 20), pattern(1 << 20, 2)));
    QVERIFY(writeAt(QStringLiteral("/dev/mmcblk0boot1"), 0, pattern(int(module.bootArea1->sizeBytes()), 3)));
    QVERIFY(writeAt(QStringLiteral("/dev/mmcblk0boot0"), 0, pattern(int(module.bootArea0->sizeBytes()) - 512, 4)));
}

void verifyEmmcDiscarded(SimulatedModule &module)
{
    const qint64 user = qint64(module.userArea->sizeBytes());
    const int boot = int(module.bootArea0->sizeBytes());
    QCOMPARE(readAt(QStringLiteral("/dev/mmcblk0"), 0, 1 << 20), QByteArray(1 << 20, '\0'));
    QCOMPARE(readAt(QStringLiteral("/dev/mmcblk0"), user - (1 << 20), 1 << 20), QByteArray(1 << 20, '\0'));
    QCOMPARE(readAt(QStringLiteral("/dev/mmcblk0boot1"), 0, boot), QByteArray(boot, '\0'));
    QCOMPARE(readAt(QStringLiteral("/dev/mmcblk0boot0"), 0, boot - 512), QByteArray(boot - 512, '\0'));
}

// After an erase: the configuration block as it was, on the flash and in
// the window (nothing left to write back), and the flash free again.
void verifyBlockKeptAndFlashFree(MainWindow &w, SimulatedModule &module, const QByteArray &blockBefore)
{
    QVERIFY(!Access::configBlock(w)->needsWrite());
    QCOMPARE(module.configBlockOnFlash(), blockBefore);
    QCOMPARE(Access::flashGuard(w).holder(), FlashGuard::None);
}

// The raw NAND's "mtd1" is a plain file here. A write of the block there
// would put back the very bytes it holds, which no comparison sees; its
// time shows it. markUnwritten sets that time far back, wasWritten looks.
bool markUnwritten(const QString &path)
{
    const struct timespec epoch[2] = {{0, 0}, {0, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), epoch, 0) == 0;
}

bool wasWritten(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) != 0 || st.st_mtim.tv_sec != 0
        || st.st_mtim.tv_nsec != 0;
}

// Counts how often a thread object goes, and whether its thread had ended
// by then (QThread's own finished() comes after run() has returned).
struct ThreadWatch {
    int destroyed = 0;
    bool endedBeforeRelease = false;
    bool ended = false;

    void watch(QThread *thread)
    {
        QVERIFY(thread);
        QObject::connect(thread, &QThread::finished, thread, [this] { ended = true; }, Qt::DirectConnection);
        QObject::connect(thread, &QObject::destroyed, [this] {
            ++destroyed;
            endedBeforeRelease = ended;
        });
    }

    // The thread object went once, after its thread had ended.
    void verifyGoneOnce() const
    {
        QCOMPARE(destroyed, 1);
        QVERIFY(endedBeforeRelease);
    }
};

// Waits until the window's erase has ended and its thread has gone.
bool waitForEraseEnd(MainWindow &w, int ms = 30000)
{
    return waitUntil([&] { return !Access::eraseThread(w) && Access::flashGuard(w).holder() != FlashGuard::Erase; }, ms);
}

// A request to install, as the HTTP interface and an installation by URL
// send it (no confirmation). Let through, it would try to mount a medium
// that is not there and show the mount-error box; refused, it touches
// nothing and shows nothing.
void requestInstall(MainWindow &w)
{
    QVariantMap image;
    image.insert(ImageKey::Name, QStringLiteral("Refused image"));
    image.insert(ImageKey::Folder, QStringLiteral("/run/media/src/refused"));
    image.insert(ImageKey::SourceBlockdev, QStringLiteral("sdz1"));
    image.insert(ImageKey::SupportedImage, true);
    image.insert(ImageKey::SupportedConfigFormat, true);
    w.installImage(image, false);
}

void verifyInstallRefused(MainWindow &w, FlashGuard::Holder holder)
{
    const int statusBefore = Access::status(w);
    {
        ModalAnswer none(ModalAnswer::leave(), "QMessageBox");
        requestInstall(w);
        QTest::qWait(50);
        QCOMPARE(none.count(), 0);
    }
    QCOMPARE(int(Access::status(w)), statusBefore);
    QCOMPARE(Access::flashGuard(w).holder(), holder);
    QVERIFY(!Access::flashGuard(w).tryTake(FlashGuard::Installation, QStringLiteral("test installation")));
    QCOMPARE(Access::flashGuard(w).holder(), holder);
}

// The window with a modal window drawn over its centre, as the screen shows
// them (the offscreen platform keeps each window apart and draws no frames).
QString saveComposite(QWidget *window, QWidget *modal, const QString &name)
{
    QPixmap shot = window->grab();
    const QPixmap top = modal->grab();
    {
        QPainter p(&shot);
        p.fillRect(shot.rect(), QColor(0, 0, 0, 60));
        const QPoint at((shot.width() - top.width()) / 2, (shot.height() - top.height()) / 2);
        const QRect frame = QRect(at, top.size()).adjusted(-1, -22, 1, 1);
        p.fillRect(frame, QColor(70, 70, 80));
        p.setPen(Qt::white);
        p.drawText(frame.adjusted(8, 0, 0, 0).topLeft() + QPoint(0, 15), modal->windowTitle());
        p.drawPixmap(at, top);
    }
    return saveScreenshot(shot, name);
}

} // namespace

class TestMainWindowErase : public QObject
{
    Q_OBJECT
private slots:
    void init() { Sandbox::instance().reset(); }

    // ------------------------------------------------------------- erase

    void confirmationDeclined_data()
    {
        QTest::addColumn<bool>("emmc");
        QTest::addColumn<bool>("escape");
        QTest::newRow("eMMC, No") << true << false;
        QTest::newRow("eMMC, Escape") << true << true;
        QTest::newRow("raw NAND, No") << false << false;
        QTest::newRow("raw NAND, Escape") << false << true;
    }
    void confirmationDeclined()
    {
        QFETCH(bool, emmc);
        QFETCH(bool, escape);
        ModuleSpec spec;
        spec.storage = emmc ? ModuleSpec::Emmc : ModuleSpec::RawNand;
        SimulatedModule module(spec);
        ToolStub discard = Sandbox::instance().stubTool(QStringLiteral("/usr/sbin/blkdiscard"));
        ToolStub erase = Sandbox::instance().stubTool(QStringLiteral("/usr/sbin/flash_erase"));
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        if (emmc)
            Sandbox::instance().writeFile(QStringLiteral("/sys/block/mmcblk0boot0/force_ro"), "1");

        bool defaultIsNo = false;
        ModalAnswer answer(
            [&](QWidget *modal) {
                auto *box = qobject_cast<QMessageBox *>(modal);
                defaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
                if (escape)
                    QTest::keyClick(box, Qt::Key_Escape);
                else
                    box->button(QMessageBox::No)->click();
            },
            "QMessageBox");
        action(*w, "actionEraseModule")->trigger();

        QCOMPARE(answer.count(), 1);
        const ModalAnswer::Seen box = answer.seen().first();
        QCOMPARE(box.title, QStringLiteral("Confirm"));
        QCOMPARE(box.text, emmc ? discardText : eraseText);
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.buttons.size(), 2);
        QVERIFY(defaultIsNo);

        QTest::qWait(50);
        QCOMPARE(Access::progressDialog(*w), nullptr);
        QCOMPARE(Access::eraseThread(*w), nullptr);
        QVERIFY(!Access::configBlock(*w)->needsWrite());
        QCOMPARE(Access::flashGuard(*w).holder(), FlashGuard::None);
        QVERIFY(discard.calls().isEmpty());
        QVERIFY(erase.calls().isEmpty());
        if (emmc) // the boot areas are unlocked only for a discard
            QCOMPARE(readAt(QStringLiteral("/sys/block/mmcblk0boot0/force_ro"), 0, 8), QByteArray("1"));
    }

    // Yes on eMMC: the real "blkdiscard" on the loop devices behind
    // "/dev/emmc", "/dev/emmc-boot0" and "/dev/emmc-boot1", then the
    // configuration block written back to the end of boot area 0.
    void discardEmmc()
    {
        SimulatedModule module;
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        fillEmmc(module);
        const QByteArray blockBefore = module.configBlockOnFlash();
        QVERIFY(ConfigBlock::isPresent(blockBefore));
        Sandbox::instance().writeFile(QStringLiteral("/sys/block/mmcblk0boot0/force_ro"), "1");
        Sandbox::instance().writeFile(QStringLiteral("/sys/block/mmcblk0boot1/force_ro"), "1");

        ModalAnswer answer(ModalAnswer::click(QMessageBox::Yes), "QMessageBox");
        action(*w, "actionEraseModule")->trigger();
        QCOMPARE(answer.titles(), QStringList({"Confirm"}));

        // Between the confirmation and the end of the thread.
        QProgressDialog *waiting = Access::progressDialog(*w);
        QVERIFY(waiting);
        QVERIFY(waiting->isVisible());
        QVERIFY(waiting->isModal());
        QCOMPARE(waiting->labelText(), QStringLiteral("Discarding all data on internal eMMC..."));
        QCOMPARE(waiting->minimum(), 0);
        QCOMPARE(waiting->maximum(), 0);
        QVERIFY(waiting->findChildren<QPushButton *>().isEmpty());
        QCOMPARE(waiting->windowFlags() & (Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint),
                 Qt::WindowFlags());
        QCOMPARE(readAt(QStringLiteral("/sys/block/mmcblk0boot0/force_ro"), 0, 8), QByteArray("0"));
        QCOMPARE(readAt(QStringLiteral("/sys/block/mmcblk0boot1/force_ro"), 0, 8), QByteArray("0"));
        QVERIFY(Access::configBlock(*w)->needsWrite());
        QCOMPARE(Access::flashGuard(*w).holder(), FlashGuard::Erase);
        QCOMPARE(int(Access::status(*w)), int(STATUS_IDLE));
        ThreadWatch watch;
        watch.watch(Access::eraseThread(*w));

        QVERIFY(waitForEraseEnd(*w));
        watch.verifyGoneOnce();
        QVERIFY(!waiting->isVisible());
        QCOMPARE(answer.count(), 1); // no error, no failed write-back
        verifyEmmcDiscarded(module);
        verifyBlockKeptAndFlashFree(*w, module, blockBefore);
        QCOMPARE(int(Access::status(*w)), int(STATUS_IDLE));
    }

    // Yes on raw NAND: "flash_erase" on mtd2 to mtd5 in order; the block in
    // mtd1 is neither erased nor written.
    void eraseRawNand()
    {
        ModuleSpec spec;
        spec.storage = ModuleSpec::RawNand;
        SimulatedModule module(spec);
        ToolStub erase = Sandbox::instance().stubTool(QStringLiteral("/usr/sbin/flash_erase"));
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        const QByteArray blockBefore = module.configBlockOnFlash();
        QVERIFY(markUnwritten(QStringLiteral("/dev/mtd1")));

        ModalAnswer answer(ModalAnswer::click(QMessageBox::Yes), "QMessageBox");
        action(*w, "actionEraseModule")->trigger();
        QCOMPARE(answer.titles(), QStringList({"Confirm"}));
        QCOMPARE(answer.seen().first().text, eraseText);
        QProgressDialog *waiting = Access::progressDialog(*w);
        QVERIFY(waiting && waiting->isVisible());
        QCOMPARE(waiting->labelText(), QStringLiteral("Erasing internal raw NAND..."));
        QVERIFY(!Access::configBlock(*w)->needsWrite());
        ThreadWatch watch;
        watch.watch(Access::eraseThread(*w));

        QVERIFY(waitForEraseEnd(*w));
        watch.verifyGoneOnce();
        QVERIFY(!waiting->isVisible());
        QStringList erased;
        for (const ToolCall &c : erase.calls())
            erased << c.argv.value(2);
        QCOMPARE(erased, QStringList({"/dev/mtd2", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5"}));
        QCOMPARE(answer.count(), 1);
        verifyBlockKeptAndFlashFree(*w, module, blockBefore);
        QVERIFY2(!wasWritten(QStringLiteral("/dev/mtd1")), "the block was written back");
    }

    // A failing device: one error box with the thread's message; the
    // finished handling (write-back, waiting dialog hidden) runs while it is
    // still open; the thread goes once, after it has ended.
    void eraseError_data()
    {
        QTest::addColumn<bool>("emmc");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("message"); // the sentence; the tool's output follows it
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("devices");
        QTest::newRow("discard fails on its first device")
            << true << "/usr/sbin/blkdiscard"
            << "if [ \"$1\" = /dev/mmcblk0 ]; then echo 'BLKDISCARD ioctl failed: Input/output error' >&2; exit 1; fi"
            << "Discarding content on device /dev/mmcblk0 failed"
            << "BLKDISCARD ioctl failed: Input/output error" << QStringList({"/dev/mmcblk0"});
        QTest::newRow("erase fails on mtd3")
            << false << "/usr/sbin/flash_erase"
            << "if [ \"$2\" = /dev/mtd3 ]; then echo 'bad block table broken'; exit 1; fi"
            << "Erasing device /dev/mtd3 failed"
            << "bad block table broken" << QStringList({"/dev/mtd2", "/dev/mtd3"});
    }
    void eraseError()
    {
        QFETCH(bool, emmc);
        QFETCH(QString, tool);
        QFETCH(QString, script);
        QFETCH(QString, message);
        QFETCH(QString, output);
        QFETCH(QStringList, devices);
        ModuleSpec spec;
        spec.storage = emmc ? ModuleSpec::Emmc : ModuleSpec::RawNand;
        SimulatedModule module(spec);
        ToolStub stub = Sandbox::instance().stubTool(tool);
        stub.setScript(script.toUtf8() + '\n');
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        const QByteArray blockBefore = module.configBlockOnFlash();
        if (!emmc)
            QVERIFY(markUnwritten(QStringLiteral("/dev/mtd1")));

        bool handledWhileOpen = false;
        ModalAnswer answer({ModalAnswer::click(QMessageBox::Yes),
                            [&](QWidget *modal) {
                                handledWhileOpen = waitUntil([&] {
                                    return !Access::progressDialog(*w)->isVisible()
                                        && !Access::configBlock(*w)->needsWrite();
                                });
                                qobject_cast<QMessageBox *>(modal)->button(QMessageBox::Close)->click();
                            }},
                           "QMessageBox");
        action(*w, "actionEraseModule")->trigger();
        ThreadWatch watch;
        watch.watch(Access::eraseThread(*w));
        QVERIFY(waitForEraseEnd(*w));
        QTest::qWait(50); // a second box would show now

        QCOMPARE(answer.titles(), QStringList({"Confirm", "Error"}));
        const ModalAnswer::Seen box = answer.seen().at(1);
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QStringList({"Close"}));
        QVERIFY2(box.text.startsWith(message), qPrintable(box.text));
        QVERIFY2(box.text.contains(output), qPrintable(box.text));
        QVERIFY(handledWhileOpen);
        watch.verifyGoneOnce();

        QStringList seen;
        for (const ToolCall &c : stub.calls())
            seen << c.argv.filter(QRegularExpression(QStringLiteral("^/dev/")));
        QCOMPARE(seen, devices);
        verifyBlockKeptAndFlashFree(*w, module, blockBefore);
        if (!emmc) // the erase leaves mtd1 alone, failed or not
            QVERIFY2(!wasWritten(QStringLiteral("/dev/mtd1")), "the block was written back");
    }

    // Fault mended: a configuration block that cannot be written back after
    // the discard was lost silently (flag cleared, nothing shown), and with
    // it the module's serial number and MAC address at the next power-off.
    void writeBackFails_data()
    {
        QTest::addColumn<bool>("realDiscard");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("discard succeeds, the write-back is refused") << false << QStringList({writeFailedTitle});
        QTest::newRow("boot area 0 refuses the discard and the write-back")
            << true << QStringList({"Error", writeFailedTitle});
    }
    void writeBackFails()
    {
        QFETCH(bool, realDiscard);
        QFETCH(QStringList, boxes);
        ModuleSpec spec;
        spec.configBlockReadOnly = true; // boot area 0 refuses writes
        SimulatedModule module(spec);
        ToolStub discard;
        if (!realDiscard)
            discard = Sandbox::instance().stubTool(QStringLiteral("/usr/sbin/blkdiscard"));
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        QVERIFY(!Access::configBlock(*w)->needsWrite());
        const QByteArray blockBefore = module.configBlockOnFlash();
        QVERIFY(writeAt(QStringLiteral("/dev/mmcblk0"), 0, pattern(4096, 5)));

        ModalAnswer answer({ModalAnswer::click(QMessageBox::Yes), ModalAnswer::click(QMessageBox::Close),
                            ModalAnswer::click(QMessageBox::Close)},
                           "QMessageBox");
        action(*w, "actionEraseModule")->trigger();
        QVERIFY(waitForEraseEnd(*w));
        QVERIFY(answer.waitForCount(1 + boxes.size()));
        QTest::qWait(50);

        QStringList seen = answer.titles().mid(1);
        seen.sort();
        boxes.sort();
        QCOMPARE(seen, boxes);
        for (const ModalAnswer::Seen &s : answer.seen()) {
            if (s.title == writeFailedTitle) {
                QCOMPARE(s.icon, QMessageBox::Critical);
                QVERIFY(s.text.contains(QStringLiteral("written again with the next installation")));
            }
        }
        QVERIFY(Access::configBlock(*w)->needsWrite());
        QVERIFY(!Access::progressDialog(*w)->isVisible());
        QCOMPARE(module.configBlockOnFlash(), blockBefore);
        QCOMPARE(Access::flashGuard(*w).holder(), FlashGuard::None);
        if (realDiscard) // the user area, before boot area 0, was discarded
            QCOMPARE(readAt(QStringLiteral("/dev/mmcblk0"), 0, 4096), QByteArray(4096, '\0'));
    }

    // Fault mended: an installation was not refused while an erase ran,
    // and an erase was not refused while an installation was busy.
    void erasingAndInstallingExclude()
    {
        SimulatedModule module;
        ToolStub discard = Sandbox::instance().stubTool(QStringLiteral("/usr/sbin/blkdiscard"));
        discard.setScript(waitForPathScript(goFile));
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        action(*w, "actionUsbRndis")->trigger(); // so that mass storage could be switched on
        QVERIFY(action(*w, "actionUsbMassStorage")->isEnabled());

        {
            ModalAnswer answer(ModalAnswer::click(QMessageBox::Yes), "QMessageBox");
            action(*w, "actionEraseModule")->trigger();
            QCOMPARE(answer.count(), 1);
        }
        QVERIFY(Access::eraseThread(*w));
        QVERIFY(waitUntil([&] { return !discard.calls().isEmpty(); }));
        verifyInstallRefused(*w, FlashGuard::Erase);
        {
            // Mass storage cannot be switched on beside the erase either.
            ModalAnswer answer(ModalAnswer::click(QMessageBox::Close), "QMessageBox");
            w->on_actionUsbMassStorage_triggered(true);
            QCOMPARE(answer.titles(), QStringList({"Error"}));
            QCOMPARE(answer.seen().first().text,
                     QStringLiteral("The internal flash is being erased. Mass storage stays off."));
        }
        QVERIFY(!action(*w, "actionUsbMassStorage")->isChecked());
        QVERIFY(!Access::usbGadget(*w)->massStorageEnabled());
        Sandbox::instance().writeFile(goFile, "");
        QVERIFY(waitForEraseEnd(*w));
        QCOMPARE(Access::flashGuard(*w).holder(), FlashGuard::None);

        // An installation holds the flash: Erase Flash asks nothing and
        // starts nothing.
        QVERIFY(Access::flashGuard(*w).tryTake(FlashGuard::Installation, QStringLiteral("test installation")));
        const int callsBefore = discard.calls().size();
        {
            ModalAnswer answer(ModalAnswer::click(QMessageBox::Close), "QMessageBox");
            action(*w, "actionEraseModule")->trigger();
            QCOMPARE(answer.titles(), QStringList({"Error"}));
            QCOMPARE(answer.seen().first().text,
                     QStringLiteral("An installation is using the internal flash. Nothing has been erased."));
        }
        QCOMPARE(Access::eraseThread(*w), nullptr);
        QVERIFY(!Access::configBlock(*w)->needsWrite());
        QTest::qWait(50);
        QCOMPARE(discard.calls().size(), callsBefore);
        QCOMPARE(Access::flashGuard(*w).holder(), FlashGuard::Installation);
        Access::flashGuard(*w).release(FlashGuard::Installation);
    }

    // ---------------------------------------------------------------- USB

    void usbActionsAtStart_data()
    {
        QTest::addColumn<bool>("emmc");
        QTest::addColumn<QByteArray>("failingCall");
        QTest::addColumn<bool>("massStorageShown");
        QTest::addColumn<bool>("massStorageEnabled");
        QTest::addColumn<bool>("rndisEnabled");
        QTest::addColumn<bool>("rndisChecked");
        QTest::newRow("eMMC") << true << QByteArray() << true << false << true << true;
        QTest::newRow("eMMC, mass storage cannot be set up")
            << true << QByteArray("createGadget gms") << true << false << true << true;
        QTest::newRow("eMMC, RNDIS cannot be bound")
            << true << QByteArray("enableGadget grndis") << true << true << true << false;
        QTest::newRow("eMMC, RNDIS cannot be set up")
            << true << QByteArray("setGadgetAttrs grndis") << true << true << false << false;
        QTest::newRow("raw NAND") << false << QByteArray() << false << false << true << true;
    }
    void usbActionsAtStart()
    {
        QFETCH(bool, emmc);
        QFETCH(QByteArray, failingCall);
        ModuleSpec spec;
        spec.storage = emmc ? ModuleSpec::Emmc : ModuleSpec::RawNand;
        SimulatedModule module(spec);
        if (!failingCall.isEmpty())
            module.gadgetWorld->failures.insert(failingCall, GadgetLibrary::ERROR_INVALID_PARAM);
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        QTEST(onToolbar(*w, "actionUsbMassStorage"), "massStorageShown");
        if (emmc)
            QTEST(action(*w, "actionUsbMassStorage")->isEnabled(), "massStorageEnabled");
        QVERIFY(!action(*w, "actionUsbMassStorage")->isChecked());
        QTEST(action(*w, "actionUsbRndis")->isEnabled(), "rndisEnabled");
        QTEST(action(*w, "actionUsbRndis")->isChecked(), "rndisChecked");
        QCOMPARE(Access::flashGuard(*w).holder(), FlashGuard::None);
    }

    // RNDIS off makes mass storage reachable (also when its set-up failed);
    // mass storage on blocks installing, erasing and RNDIS until it is off.
    void massStorageOnAndOff()
    {
        SimulatedModule module;
        Sandbox::instance().writeFile(udcState, "not attached\n");
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        QAction *ms = action(*w, "actionUsbMassStorage");
        QAction *rndis = action(*w, "actionUsbRndis");
        QAction *erase = action(*w, "actionEraseModule");
        QAction *install = action(*w, "actionInstall");
        QVERIFY(!ms->isEnabled());

        rndis->trigger();
        QVERIFY(!rndis->isChecked());
        QVERIFY(!module.gadgetWorld->bound);
        QVERIFY(ms->isEnabled());

        ms->trigger();
        QVERIFY(ms->isChecked());
        QVERIFY(Access::usbGadget(*w)->massStorageEnabled());
        QVERIFY(module.gadgetWorld->bound && module.gadgetWorld->bound->name == "gms");
        QVERIFY(!install->isEnabled());
        QVERIFY(!erase->isEnabled());
        QVERIFY(!rndis->isEnabled());
        QCOMPARE(Access::flashGuard(*w).holder(), FlashGuard::MassStorage);

        // Fault mended: an installation requested while a host may write
        // the eMMC was not refused.
        verifyInstallRefused(*w, FlashGuard::MassStorage);
        {
            // Erase Flash is disabled; reached anyway, it is refused.
            ModalAnswer answer(ModalAnswer::click(QMessageBox::Close), "QMessageBox");
            w->on_actionEraseModule_triggered();
            QCOMPARE(answer.titles(), QStringList({"Error"}));
            QCOMPARE(answer.seen().first().text,
                     QStringLiteral("The internal flash is exported as USB mass storage. Nothing has been erased."));
        }
        QCOMPARE(Access::eraseThread(*w), nullptr);

        {
            ModalAnswer none(ModalAnswer::leave(), "QMessageBox");
            ms->trigger(); // the cable is out: safe without asking
            QTest::qWait(30);
            QCOMPARE(none.count(), 0);
        }
        QVERIFY(!ms->isChecked());
        QVERIFY(!Access::usbGadget(*w)->massStorageEnabled());
        QVERIFY(!module.gadgetWorld->bound);
        QVERIFY(erase->isEnabled());
        QVERIFY(rndis->isEnabled());
        QVERIFY(!install->isEnabled()); // no image selected
        QCOMPARE(Access::flashGuard(*w).holder(), FlashGuard::None);
    }

    void notSafelyRemoved_data()
    {
        QTest::addColumn<int>("answer"); // 0 No, 1 Escape, 2 Yes
        QTest::addColumn<bool>("stillOn");
        QTest::newRow("No") << 0 << true;
        QTest::newRow("Escape") << 1 << true;
        QTest::newRow("Yes") << 2 << false;
    }
    void notSafelyRemoved()
    {
        QFETCH(int, answer);
        QFETCH(bool, stillOn);
        SimulatedModule module;
        // A host is attached and has not ejected the disks (LUN files set).
        Sandbox::instance().writeFile(udcState, "configured\n");
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        QAction *ms = action(*w, "actionUsbMassStorage");
        action(*w, "actionUsbRndis")->trigger();
        ms->trigger();
        QVERIFY(Access::usbGadget(*w)->massStorageEnabled());

        ModalAnswer box(
            [answer](QWidget *modal) {
                auto *b = qobject_cast<QMessageBox *>(modal);
                if (answer == 1)
                    QTest::keyClick(b, Qt::Key_Escape);
                else
                    b->button(answer == 2 ? QMessageBox::Yes : QMessageBox::No)->click();
            },
            "QMessageBox");
        ms->trigger();
        QCOMPARE(box.count(), 1);
        QCOMPARE(box.seen().first().title, QStringLiteral("Warning"));
        QCOMPARE(box.seen().first().text, notRemovedText);
        QCOMPARE(box.seen().first().icon, QMessageBox::Warning);
        QCOMPARE(box.seen().first().buttons.size(), 2);

        QCOMPARE(ms->isChecked(), stillOn);
        QCOMPARE(Access::usbGadget(*w)->massStorageEnabled(), stillOn);
        QCOMPARE(module.gadgetWorld->bound != nullptr, stillOn);
        QCOMPARE(action(*w, "actionEraseModule")->isEnabled(), !stillOn);
        QCOMPARE(action(*w, "actionUsbRndis")->isEnabled(), !stillOn);
        QVERIFY(!action(*w, "actionInstall")->isEnabled());
        QCOMPARE(Access::flashGuard(*w).holder(), stillOn ? FlashGuard::MassStorage : FlashGuard::None);
    }

    // Fault mended: after a failed switch the action showed the click, not
    // the gadget: a mass storage still bound looked off (installing and
    // erasing enabled while a host may write the eMMC), and the other
    // actions followed the wrong state.
    void failedSwitches_data()
    {
        QTest::addColumn<QString>("which"); // "ms" or "rndis"
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<QByteArray>("failingCall");
        QTest::newRow("mass storage cannot be switched on") << "ms" << true << QByteArray("enableGadget gms");
        QTest::newRow("mass storage cannot be switched off") << "ms" << false << QByteArray("disableGadget gms");
        QTest::newRow("RNDIS cannot be switched off") << "rndis" << false << QByteArray("disableGadget grndis");
        QTest::newRow("RNDIS cannot be switched on") << "rndis" << true << QByteArray("enableGadget grndis");
    }
    void failedSwitches()
    {
        QFETCH(QString, which);
        QFETCH(bool, switchOn);
        QFETCH(QByteArray, failingCall);
        SimulatedModule module;
        Sandbox::instance().writeFile(udcState, "not attached\n");
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        QAction *ms = action(*w, "actionUsbMassStorage");
        QAction *rndis = action(*w, "actionUsbRndis");
        QAction *erase = action(*w, "actionEraseModule");

        // Bring the mode into the state the failing switch starts from.
        if (which == QLatin1String("ms") || switchOn)
            rndis->trigger();
        if (which == QLatin1String("ms") && !switchOn)
            ms->trigger();
        QAction *target = which == QLatin1String("ms") ? ms : rndis;
        QCOMPARE(target->isChecked(), !switchOn);

        module.gadgetWorld->failures.insert(failingCall, GadgetLibrary::ERROR_INVALID_PARAM);
        {
            ModalAnswer none(ModalAnswer::leave(), "QMessageBox");
            target->trigger();
            QTest::qWait(30);
            QCOMPARE(none.count(), 0);
        }
        QCOMPARE(target->isChecked(), !switchOn); // as the gadget is, not as clicked

        if (which == QLatin1String("ms")) {
            const bool on = !switchOn;
            QCOMPARE(Access::usbGadget(*w)->massStorageEnabled(), on);
            QCOMPARE(erase->isEnabled(), !on);
            QCOMPARE(rndis->isEnabled(), !on);
            QVERIFY(!action(*w, "actionInstall")->isEnabled());
            QCOMPARE(Access::flashGuard(*w).holder(), on ? FlashGuard::MassStorage : FlashGuard::None);
        } else {
            const bool on = !switchOn;
            QCOMPARE(module.gadgetWorld->bound != nullptr, on);
            QCOMPARE(ms->isEnabled(), !on);
            QCOMPARE(Access::flashGuard(*w).holder(), FlashGuard::None);
        }

        // Once the gadget works again, the same click goes through.
        module.gadgetWorld->failures.clear();
        target->trigger();
        QCOMPARE(target->isChecked(), switchOn);
    }

    // An installation holds the flash: mass storage stays off.
    void massStorageRefusedWhileInstalling()
    {
        SimulatedModule module;
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        action(*w, "actionUsbRndis")->trigger();
        QVERIFY(Access::flashGuard(*w).tryTake(FlashGuard::Installation, QStringLiteral("test installation")));
        {
            ModalAnswer answer(ModalAnswer::click(QMessageBox::Close), "QMessageBox");
            action(*w, "actionUsbMassStorage")->trigger();
            QCOMPARE(answer.titles(), QStringList({"Error"}));
            QCOMPARE(answer.seen().first().text,
                     QStringLiteral("An installation is using the internal flash. Mass storage stays off."));
        }
        QVERIFY(!action(*w, "actionUsbMassStorage")->isChecked());
        QVERIFY(!Access::usbGadget(*w)->massStorageEnabled());
        QVERIFY(!module.gadgetWorld->bound);
        QVERIFY(!module.gadgetWorld->calls.contains(QStringLiteral("enableGadget gms")));
        QCOMPARE(Access::flashGuard(*w).holder(), FlashGuard::Installation);
        Access::flashGuard(*w).release(FlashGuard::Installation);
    }

    // ------------------------------------------------------------ pictures

    void screenshots()
    {
        SimulatedModule module;
        ToolStub discard = Sandbox::instance().stubTool(QStringLiteral("/usr/sbin/blkdiscard"));
        discard.setScript(waitForPathScript(goFile));
        auto w = makeWindow(module);
        QVERIFY(w->initialize());
        w->resize(800, 480);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));

        QString confirmation;
        ModalAnswer answer(
            [&](QWidget *box) {
                confirmation = saveComposite(w.get(), box, QStringLiteral("erase_confirmation"));
                qobject_cast<QMessageBox *>(box)->button(QMessageBox::Yes)->click();
            },
            "QMessageBox");
        action(*w, "actionEraseModule")->trigger();
        QVERIFY(!confirmation.isEmpty());

        QProgressDialog *waiting = Access::progressDialog(*w);
        QVERIFY(QTest::qWaitForWindowExposed(waiting));
        QVERIFY(!saveComposite(w.get(), waiting, QStringLiteral("erase_waiting")).isEmpty());
        Sandbox::instance().writeFile(goFile, "");
        QVERIFY(waitForEraseEnd(*w));
    }
};

ZARN_SANDBOX_WINDOW_TEST_MAIN(TestMainWindowErase)
#include "tst_mainwindow_erase.moc"
