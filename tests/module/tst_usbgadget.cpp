// The USB gadgets as UsbGadget builds and switches them, against an
// in-memory gadget library (configfs cannot be faked with files), and once
// against the real library on a machine without configfs.
#include "buildsettings.h"
#include "configblock.h"
#include "fakegadgetlibrary.h"
#include "testmain.h"
#include "usbgadget.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <memory>

using namespace zarn::test;

namespace {

using World = FakeGadgetLibrary::World;

// Drives UsbGadget against a fake library and checks the gadgets it builds, the log texts and the
// two flags callers rely on: whether mass storage is enabled and whether it may be removed. The
// World is shared by test and fake: it records each library call, holds the gadgets and the bound
// one, and makes chosen calls fail. A typical run creates the gadgets with initRndis() or
// initMassStorage(), names the storage device, enables one gadget and compares the World. Only one
// gadget can hold the controller, so several tests switch between the two.
std::unique_ptr<UsbGadget> makeGadget(const std::shared_ptr<World> &world)
{
    // UsbGadget owns the library object, while the World stays reachable for the test through its
    // own shared pointer.
    return std::make_unique<UsbGadget>(std::make_unique<FakeGadgetLibrary>(world));
}

// Builds an address from the first listed OUI, highest byte first, and three given device bytes.
usbgadget::MacAddress ouiMac(quint8 b3, quint8 b4, quint8 b5)
{
    const quint32 oui = ConfigBlock::macOuiList.at(0);
    return {quint8(oui >> 16), quint8(oui >> 8), quint8(oui), b3, b4, b5};
}

// A recorded call is its name followed by its arguments, so a prefix can pick one function or a
// group: "create" finds createGadget, createConfig and createRndisFunction.
QStringList callsNamed(const World &world, const QString &prefix)
{
    QStringList result;
    for (const QString &c : world.calls) {
        if (c.startsWith(prefix))
            result << c;
    }
    return result;
}

} // namespace

class TestUsbGadget : public QObject
{
    Q_OBJECT
private slots:
    // Runs before each data row too, so a state file written by one row of safeToRemove() is not
    // left for the next.
    void init() { Sandbox::instance().reset(); }

    // A failed start must make every later call fail by itself, without using a library that was
    // never set up.
    void initialisationFailure()
    {
        auto world = std::make_shared<World>();
        // Has to be set before makeGadget(), because the constructor already initialises the
        // library.
        world->initResult = GadgetLibrary::ERROR_NOT_FOUND;
        QTest::ignoreMessage(QtDebugMsg, "USB Gadget: Error initalizing: Not found");
        auto gadget = makeGadget(world);
        QVERIFY(!gadget->initialized());
        QCOMPARE(world->calls, QStringList{"init /sys/kernel/config"});

        QVERIFY(!gadget->initRndis());
        QVERIFY(!gadget->initMassStorage());
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^USB Gadget: Error enabling RNDIS .+")));
        QVERIFY(!gadget->enableRndis(true));
        gadget->setStorageDevice(QStringLiteral("mmcblk0"));
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression(QStringLiteral("^USB Gadget: Error enabling Mass Storage .+")));
        QVERIFY(!gadget->enableMassStorage(true));
        QVERIFY(!gadget->massStorageEnabled());
        QVERIFY(!gadget->isMassStorageSafeToRemove());
        // Nothing reached the library after the failed start.
        QCOMPARE(world->calls, QStringList{"init /sys/kernel/config"});
    }

    // The USB product id is 0x4000 plus the module's product id, cut to 16 bits: 27 is 0x1B and
    // gives 0x401B, 2600 is 0xA28 and gives 0x4A28. 0xC000 + 0x4000 is 0x10000, of which 0x0000
    // remains.
    void attributes_data()
    {
        QTest::addColumn<bool>("massStorage");
        QTest::addColumn<int>("productId");
        QTest::addColumn<int>("idProduct");

        QTest::newRow("mass storage, product 27") << true << 27 << 0x401B;
        QTest::newRow("RNDIS, product 27") << false << 27 << 0x401B;
        QTest::newRow("mass storage, product 0") << true << 0 << 0x4000;
        QTest::newRow("RNDIS, prototype 2600") << false << 2600 << 0x4A28;
        QTest::newRow("kept to 16 bits: 0xBFFF") << true << 0xBFFF << 0xFFFF;
        QTest::newRow("kept to 16 bits: 0xC000") << false << 0xC000 << 0x0000;
    }
    void attributes()
    {
        QFETCH(bool, massStorage);
        QFETCH(int, productId);
        QFETCH(int, idProduct);

        auto world = std::make_shared<World>();
        auto gadget = makeGadget(world);
        QVERIFY(gadget->initialized());
        QVERIFY(massStorage ? gadget->initMassStorage() : gadget->initRndis());
        // Points at the fake's own record, so the checks after the setter see the changed values
        // through the same pointer.
        const FakeGadgetLibrary::Gadget *g = world->gadget(massStorage ? "gms" : "grndis");
        QVERIFY(g);

        // As created: the default strings and product id 0x4000.
        QCOMPARE(g->attrs.bcdUSB, quint16(0x0200));
        QCOMPARE(g->attrs.bDeviceClass, quint8(0));
        QCOMPARE(g->attrs.bDeviceSubClass, quint8(0));
        QCOMPARE(g->attrs.bDeviceProtocol, quint8(0));
        QCOMPARE(g->attrs.bMaxPacketSize0, quint8(64));
        QCOMPARE(g->attrs.idVendor, quint16(ZARN_USB_VENDOR_ID));
        QCOMPARE(g->attrs.idProduct, quint16(0x4000));
        QCOMPARE(g->attrs.bcdDevice, quint16(0x0001));
        QCOMPARE(g->strings.manufacturer, QByteArray("Kelvane"));
        QCOMPARE(g->strings.product, QByteArray("Kelvane Module"));
        QCOMPARE(g->strings.serial, QByteArray("00000000"));

        // The accented letter takes two bytes in UTF-8 but one in Latin-1, so a wrong conversion
        // shows up in the comparison below.
        const QString name = QStringLiteral("0027 Modul\u00e9");
        QVERIFY(massStorage ? gadget->setMassStorageAttrs(QStringLiteral("16777217"), name, productId)
                            : gadget->setRndisAttrs(QStringLiteral("16777217"), name, productId));
        QCOMPARE(g->attrs.idProduct, quint16(idProduct));
        // The setter passes a whole attribute set, so the values it is not meant to change are
        // checked again.
        QCOMPARE(g->attrs.idVendor, quint16(ZARN_USB_VENDOR_ID));
        QCOMPARE(g->attrs.bMaxPacketSize0, quint8(64));
        QCOMPARE(g->stringsLanguage, 0x409);
        QCOMPARE(g->strings.manufacturer, QByteArray("Kelvane"));
        QCOMPARE(g->strings.product, name.toUtf8());
        QCOMPARE(g->strings.serial, QByteArray("16777217"));
    }

    // Attributes and strings go to the library in two calls. A failure of either must make the
    // setter return false, and both give the same message for the gadget concerned.
    void attributeFailure_data()
    {
        QTest::addColumn<bool>("massStorage");
        QTest::addColumn<QByteArray>("failingCall");
        QTest::addColumn<QString>("message");

        QTest::newRow("mass storage attributes")
            << true << QByteArray("setGadgetAttrs") << "USB Gadget: Error setting Mass Storage Attributes: Error -5";
        QTest::newRow("mass storage strings")
            << true << QByteArray("setGadgetStrings") << "USB Gadget: Error setting Mass Storage Attributes: Error -5";
        QTest::newRow("RNDIS attributes") << false << QByteArray("setGadgetAttrs")
                                          << "USB Gadget: Error setting RNDIS Attributes: Error -5";
        QTest::newRow("RNDIS strings") << false << QByteArray("setGadgetStrings")
                                       << "USB Gadget: Error setting RNDIS Attributes: Error -5";
    }
    void attributeFailure()
    {
        QFETCH(bool, massStorage);
        QFETCH(QByteArray, failingCall);
        QFETCH(QString, message);

        auto world = std::make_shared<World>();
        auto gadget = makeGadget(world);
        QVERIFY(massStorage ? gadget->initMassStorage() : gadget->initRndis());
        // Added after the gadget was created, so that only the setter can run into it.
        world->failures.insert(failingCall, -5);
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
        QVERIFY(!(massStorage ? gadget->setMassStorageAttrs(QStringLiteral("00000001"), QStringLiteral("x"), 27)
                              : gadget->setRndisAttrs(QStringLiteral("00000001"), QStringLiteral("x"), 27)));
    }

    // Gadgets in configfs outlive the process that made them. A restarted program therefore finds
    // them in place, and creating them again would fail because the names are taken.
    void existingGadgetsAreReused()
    {
        auto world = std::make_shared<World>();
        // Only the name is filled in: the lookup goes by name and does not need a complete gadget.
        world->gadgets.push_back(FakeGadgetLibrary::Gadget{"gms", {}, {}, 0, {}, {}, {}, nullptr});
        world->gadgets.push_back(FakeGadgetLibrary::Gadget{"grndis", {}, {}, 0, {}, {}, {}, nullptr});
        auto gadget = makeGadget(world);
        QVERIFY(gadget->initMassStorage());
        QVERIFY(gadget->initRndis());
        // The prefix covers gadgets, functions and configurations alike, so nothing at all was
        // built.
        QVERIFY(callsNamed(*world, QStringLiteral("create")).isEmpty());
        QCOMPARE(world->gadgets.size(), size_t(2));
    }

    void rndisLayout()
    {
        auto world = std::make_shared<World>();
        auto gadget = makeGadget(world);
        QVERIFY(gadget->initRndis());

        // The exact order matters: a function must exist before its interface descriptor is set or
        // it is linked, and the configuration before it is linked to or named as the one for OS
        // descriptors.
        QCOMPARE(world->calls, (QStringList{"init /sys/kernel/config", "getGadget grndis", "createGadget grndis",
                                            "setGadgetOsDescs grndis", "createRndisFunction grndis usb0",
                                            "setInterfOsDesc rndis", "createConfig grndis RNDIS",
                                            "addConfigFunction RNDIS Function", "setOsDescConfig grndis"}));
        const FakeGadgetLibrary::Gadget *g = world->gadget("grndis");
        QVERIFY(g->osDescs.use);
        QCOMPARE(g->osDescs.vendorCode, quint8(0xcd));
        QCOMPARE(g->osDescs.signature, QByteArray("MSFT100"));
        QCOMPARE(g->functions.size(), 1);
        const FakeGadgetLibrary::Function *f = g->functions.first();
        QCOMPARE(f->type, QByteArray("rndis"));
        QCOMPARE(f->instance, QByteArray("usb0"));
        // Both ends of the link use the first OUI, with device parts 0xFFFFFF and 0xFFFFFE. They
        // have to differ, because device and host are two stations on the same network.
        QVERIFY(f->net.devAddr == ouiMac(0xFF, 0xFF, 0xFF));
        QVERIFY(f->net.hostAddr == ouiMac(0xFF, 0xFF, 0xFE));
        QVERIFY(f->net.ifname.isEmpty());
        QCOMPARE(f->net.qmult, 5);
        QCOMPARE(f->osDescInterface, QByteArray("rndis"));
        QCOMPARE(f->compatibleId, QByteArray("RNDIS"));
        QCOMPARE(f->subCompatibleId, QByteArray("5162001"));
        QCOMPARE(g->configs.size(), 1);
        const FakeGadgetLibrary::Config *c = g->configs.first();
        QCOMPARE(c->id, 1);
        QCOMPARE(c->label, QByteArray("RNDIS"));
        QCOMPARE(c->configuration, QByteArray("RNDIS"));
        QCOMPARE(c->functions.size(), 1);
        QCOMPARE(c->functions.first().first, QByteArray("RNDIS Function"));
        // Compares pointers: the configuration must link the very function created above, not a
        // second one like it.
        QCOMPARE(c->functions.first().second, f);
        QCOMPARE(g->osDescConfig, c);

        // The second creation, after the configuration block was read, finds
        // the gadget and builds nothing.
        world->calls.clear();
        QVERIFY(gadget->initRndis());
        // A lookup is all that may happen. Building again would fail on names already in use.
        QCOMPARE(world->calls, QStringList{"getGadget grndis"});
    }

    // One row for each call that builds or links something, in the order rndisLayout() lists them.
    void rndisCreationFailure_data()
    {
        QTest::addColumn<QByteArray>("failingCall");
        QTest::newRow("gadget") << QByteArray("createGadget");
        QTest::newRow("OS descriptors") << QByteArray("setGadgetOsDescs");
        QTest::newRow("function") << QByteArray("createRndisFunction");
        QTest::newRow("interface OS descriptor") << QByteArray("setInterfOsDesc");
        QTest::newRow("configuration") << QByteArray("createConfig");
        QTest::newRow("linking the function") << QByteArray("addConfigFunction");
        QTest::newRow("OS descriptor configuration") << QByteArray("setOsDescConfig");
    }
    void rndisCreationFailure()
    {
        QFETCH(QByteArray, failingCall);
        auto world = std::make_shared<World>();
        // Set before initRndis() runs; calls ahead of the chosen one still succeed.
        world->failures.insert(failingCall, -5);
        auto gadget = makeGadget(world);
        QTest::ignoreMessage(QtDebugMsg, "USB Gadget: Error initalizing RDNIS: Error -5");
        QVERIFY(!gadget->initRndis());
        // Stops at the first failure.
        QVERIFY(world->calls.last().startsWith(QString::fromLatin1(failingCall)));
    }

    void massStorageCreationFailure()
    {
        auto world = std::make_shared<World>();
        // A known error code gives a readable text, while -5 in the other tests is printed as a
        // bare number.
        world->failures.insert("createGadget", GadgetLibrary::ERROR_EXIST);
        auto gadget = makeGadget(world);
        QTest::ignoreMessage(QtDebugMsg, "USB Gadget: Error initalizing Mass Storage: Already exist");
        QVERIFY(!gadget->initMassStorage());
    }

    // The limit follows from the longest path: 5 characters for /dev/, 4085 for the name and 5 for
    // boot1 make 4095, and the NUL fills 4096. One more character no longer fits.
    void massStorageLuns_data()
    {
        QTest::addColumn<QString>("storageDevice");
        QTest::addColumn<bool>("fits");

        QTest::newRow("mmcblk0") << "mmcblk0" << true;
        QTest::newRow("mmcblk2") << "mmcblk2" << true;
        // "/dev/" + name + "boot1" must leave room for the terminating NUL
        // in 4096 bytes.
        QTest::newRow("longest name that fits") << QString(4085, QLatin1Char('m')) << true;
        QTest::newRow("one character too long") << QString(4086, QLatin1Char('m')) << false;
    }
    void massStorageLuns()
    {
        QFETCH(QString, storageDevice);
        QFETCH(bool, fits);

        auto world = std::make_shared<World>();
        auto gadget = makeGadget(world);
        // The device is only remembered here; a name that is too long is refused later, when mass
        // storage is enabled.
        gadget->setStorageDevice(storageDevice);
        QVERIFY(gadget->initMassStorage());
        const FakeGadgetLibrary::Gadget *g = world->gadget("gms");
        // The refusal must leave no function or configuration behind, as these would block the
        // next attempt, and must not bind a gadget without proper disks.
        if (!fits) {
            QTest::ignoreMessage(QtDebugMsg, "USB Gadget: Error enabling Mass Storage Path too long");
            QVERIFY(!gadget->enableMassStorage(true));
            QVERIFY(!gadget->massStorageEnabled());
            QVERIFY(g->functions.isEmpty());
            QVERIFY(g->configs.isEmpty());
            QVERIFY(!world->bound);
            return;
        }

        QTest::ignoreMessage(QtDebugMsg, "USB Gadget: Mass Storage enabled");
        QVERIFY(gadget->enableMassStorage(true));
        QVERIFY(gadget->massStorageEnabled());
        QCOMPARE(world->bound, g);

        QCOMPARE(g->functions.size(), 1);
        const FakeGadgetLibrary::Function *f = g->functions.first();
        QCOMPARE(f->type, QByteArray("mass_storage"));
        QCOMPARE(f->instance, QByteArray("emmc"));
        QVERIFY(!f->ms.stall);
        // Three disks for the host: the user area and the two boot areas of the eMMC.
        QCOMPARE(f->ms.luns.size(), 3);
        // The function is created with fixed file names. The paths of the actual device replace
        // them in a later step and show up in lunFiles.
        const QList<QByteArray> initialFiles{"/dev/emmc", "/dev/emmc-boot0", "/dev/emmc-boot1"};
        for (int i = 0; i < 3; ++i) {
            const usbgadget::MsLunAttrs &lun = f->ms.luns.at(i);
            QCOMPARE(lun.id, -1);
            QVERIFY(!lun.cdrom);
            QVERIFY(!lun.readOnly);
            QVERIFY(!lun.nofua);
            // Removable disks let the host eject each one, which is what
            // isMassStorageSafeToRemove() looks for.
            QVERIFY(lun.removable);
            QCOMPARE(lun.file, initialFiles.at(i));
        }
        const QByteArray dev = "/dev/" + storageDevice.toUtf8();
        QCOMPARE(f->lunFiles, (QList<QByteArray>{dev, dev + "boot0", dev + "boot1"}));

        QCOMPARE(g->configs.size(), 1);
        const FakeGadgetLibrary::Config *c = g->configs.first();
        QCOMPARE(c->id, 1);
        QCOMPARE(c->label, QByteArray("ms"));
        QCOMPARE(c->configuration, QByteArray("Mass Storage"));
        QCOMPARE(c->functions.size(), 1);
        QCOMPARE(c->functions.first().first, QByteArray("msf"));
        QCOMPARE(c->functions.first().second, f);
        // The LUN files are set after linking, before binding.
        const int linked = world->calls.indexOf(QStringLiteral("addConfigFunction msf"));
        // The search text includes the path, so it finds the call that sets the real user area and
        // no other.
        const int firstLun = world->calls.indexOf(QStringLiteral("setMsLunFile 0 ") + QString::fromUtf8(dev));
        const int bound = world->calls.indexOf(QStringLiteral("enableGadget gms"));
        // indexOf() gives -1 for a missing call. Checking the first index is enough, since the
        // rising order then rules out -1 for the other two.
        QVERIFY(linked >= 0 && linked < firstLun && firstLun < bound);
    }

    // Both gadgets share one controller; "busy" means enabled only when it
    // is the asking gadget that holds it.
    void busyController_data()
    {
        QTest::addColumn<QString>("boundFirst"); // "", "ms" or "rndis"
        QTest::addColumn<QString>("enable");
        QTest::addColumn<bool>("foreignHolder"); // busy although neither of ours holds it
        QTest::addColumn<bool>("enabled");

        QTest::newRow("RNDIS again while RNDIS is bound") << "rndis" << "rndis" << false << true;
        QTest::newRow("mass storage while RNDIS is bound") << "rndis" << "ms" << false << false;
        QTest::newRow("RNDIS while mass storage is bound") << "ms" << "rndis" << false << false;
        QTest::newRow("RNDIS while something else holds it") << "" << "rndis" << true << false;
        QTest::newRow("mass storage while something else holds it") << "" << "ms" << true << false;
        QTest::newRow("RNDIS on a free controller") << "" << "rndis" << false << true;
        QTest::newRow("mass storage on a free controller") << "" << "ms" << false << true;
    }
    void busyController()
    {
        QFETCH(QString, boundFirst);
        QFETCH(QString, enable);
        QFETCH(bool, foreignHolder);
        QFETCH(bool, enabled);

        auto world = std::make_shared<World>();
        auto gadget = makeGadget(world);
        gadget->setStorageDevice(QStringLiteral("mmcblk0"));
        QVERIFY(gadget->initRndis());
        QVERIFY(gadget->initMassStorage());
        if (boundFirst == QLatin1String("rndis"))
            QVERIFY(gadget->enableRndis(true));
        else if (boundFirst == QLatin1String("ms"))
            QVERIFY(gadget->enableMassStorage(true));
        // A holder outside the two gadgets is imitated by making the bind call report busy, while
        // world->bound stays null. "Busy, but not by me" is then the only thing UsbGadget can find
        // out.
        if (foreignHolder)
            world->failures.insert("enableGadget", GadgetLibrary::ERROR_BUSY);
        // Kept for the last check: an attempt that is refused must not push out the present
        // holder.
        const FakeGadgetLibrary::Gadget *holderBefore = world->bound;

        if (enable == QLatin1String("rndis")) {
            QTest::ignoreMessage(QtDebugMsg, enabled ? "USB Gadget: RNDIS enabled" : "USB Gadget: Error enabling RNDIS Busy");
            QCOMPARE(gadget->enableRndis(true), enabled);
            if (enabled)
                QCOMPARE(world->bound, world->gadget("grndis"));
        } else {
            QTest::ignoreMessage(QtDebugMsg, enabled ? "USB Gadget: Mass Storage enabled"
                                                     : "USB Gadget: Error enabling Mass Storage Busy");
            // Enabling mass storage first builds function and configuration and then binds, so a
            // refusal at the bind step comes when both already exist.
            QCOMPARE(gadget->enableMassStorage(true), enabled);
            QCOMPARE(gadget->massStorageEnabled(), enabled || boundFirst == QLatin1String("ms"));
            if (enabled) {
                QCOMPARE(world->bound, world->gadget("gms"));
            } else {
                // Nothing of the failed attempt stays behind to block the
                // next one.
                QVERIFY(world->gadget("gms")->functions.isEmpty());
                QVERIFY(world->gadget("gms")->configs.isEmpty());
            }
        }
        if (!enabled)
            QCOMPARE(world->bound, holderBefore);
    }

    void massStorageAfterRndisWasSwitchedOff()
    {
        auto world = std::make_shared<World>();
        auto gadget = makeGadget(world);
        gadget->setStorageDevice(QStringLiteral("mmcblk0"));
        QVERIFY(gadget->initRndis());
        QVERIFY(gadget->initMassStorage());
        QVERIFY(gadget->enableRndis(true));
        // This refused attempt is needed for the test. If it left its function behind, the attempt
        // after RNDIS is switched off would fail on the existing name.
        QVERIFY(!gadget->enableMassStorage(true));

        QTest::ignoreMessage(QtDebugMsg, "USB Gadget: RNDIS disabled");
        // Releases the controller; UsbGadget does not do that by itself when the other gadget is
        // enabled.
        QVERIFY(gadget->enableRndis(false));
        QVERIFY(gadget->enableMassStorage(true));
        QVERIFY(gadget->massStorageEnabled());
        QCOMPARE(world->bound, world->gadget("gms"));
    }

    // While the gadget is still bound the host can write the eMMC: the flag
    // must not claim otherwise.
    void disableKeepsTheFlagUntilItWorks()
    {
        auto world = std::make_shared<World>();
        auto gadget = makeGadget(world);
        gadget->setStorageDevice(QStringLiteral("mmcblk0"));
        QVERIFY(gadget->initMassStorage());
        QVERIFY(gadget->enableMassStorage(true));
        FakeGadgetLibrary::Gadget *g = world->gadget("gms");
        // The pointers are used again after the removal. The fake takes removed objects off its
        // lists but keeps them, with their marks, so reading them stays valid.
        FakeGadgetLibrary::Function *f = g->functions.first();
        FakeGadgetLibrary::Config *c = g->configs.first();

        // The unbind step fails, so the host keeps its access.
        world->failures.insert("disableGadget", -5);
        QTest::ignoreMessage(QtDebugMsg, "USB Gadget: Mass Storage disabled, ret -1 Error -5");
        QVERIFY(!gadget->enableMassStorage(false));
        QVERIFY(gadget->massStorageEnabled());
        QCOMPARE(world->bound, g);
        // Function and configuration must not be taken apart while the gadget is still bound.
        QVERIFY(!f->removed);
        QVERIFY(!c->removed);

        // The same request is repeated without the failure: a failed switch-off has to leave a
        // state from which it can be tried again.
        world->failures.clear();
        QTest::ignoreMessage(QtDebugMsg, "USB Gadget: Mass Storage disabled, ret 0");
        QVERIFY(gadget->enableMassStorage(false));
        QVERIFY(!gadget->massStorageEnabled());
        QVERIFY(!world->bound);
        // Both go together with what they contain, so the names are free for the next switch-on.
        QVERIFY(f->removed && f->removedRecursively);
        QVERIFY(c->removed && c->removedRecursively);

        // Switching on again builds the function anew.
        QVERIFY(gadget->enableMassStorage(true));
        QCOMPARE(g->functions.size(), 1);
        // The old object still exists in the fake, so a different address proves that a new
        // function was created.
        QVERIFY(g->functions.first() != f);
    }

    // Unlike RNDIS, mass storage cannot simply be enabled twice, because each switch-on creates
    // its function. The clean-up after that failure must not touch the parts of the gadget in use.
    void failedEnableLeavesTheFlag()
    {
        auto world = std::make_shared<World>();
        auto gadget = makeGadget(world);
        gadget->setStorageDevice(QStringLiteral("mmcblk0"));
        QVERIFY(gadget->initMassStorage());
        QVERIFY(gadget->enableMassStorage(true));

        // A second switch-on fails (the function exists); the gadget that is
        // bound stays as it is and can still be switched off cleanly.
        QVERIFY(!gadget->enableMassStorage(true));
        QVERIFY(gadget->massStorageEnabled());
        QCOMPARE(world->gadget("gms")->functions.size(), 1);
        QVERIFY(gadget->enableMassStorage(false));
        // Empty lists show that the first function and configuration were still known to UsbGadget
        // after the failed second attempt.
        QVERIFY(world->gadget("gms")->functions.isEmpty());
        QVERIFY(world->gadget("gms")->configs.isEmpty());
    }

    // The answer is found in steps. An unbound gadget is not safe to remove; a bound one without a
    // host is. With a host attached, each writable LUN must have an empty file, which is how an
    // ejected disk shows. Whatever cannot be read counts against removal.
    void safeToRemove_data()
    {
        QTest::addColumn<bool>("bound");
        QTest::addColumn<QByteArray>("state"); // null: no state file
        QTest::addColumn<QStringList>("lunFiles");
        QTest::addColumn<QList<bool>>("readOnly");
        QTest::addColumn<bool>("lunReadFails");
        QTest::addColumn<bool>("safe");

        const QStringList exported{"/dev/mmcblk0", "/dev/mmcblk0boot0", "/dev/mmcblk0boot1"};
        const QStringList ejected{"", "", ""};
        const QList<bool> writable{false, false, false};

        // The state and the disks alone would say safe, so only the missing binding can lead to
        // false.
        QTest::newRow("not bound") << false << QByteArray("not attached\n") << ejected << writable << false
                                   << false;
        // Reading the LUNs is set to fail in this row, so a true result proves that they were not
        // asked.
        QTest::newRow("cable unplugged: the LUNs are not looked at")
            << true << QByteArray("not attached\n") << exported << writable << true << true;
        QTest::newRow("host ejected every disk") << true << QByteArray("configured\n") << ejected << writable
                                                 << false << true;
        QTest::newRow("host has not ejected boot area 1")
            << true << QByteArray("configured\n") << QStringList{"", "", "/dev/mmcblk0boot1"} << writable << false
            << false;
        QTest::newRow("host still has the user area")
            << true << QByteArray("configured\n") << QStringList{"/dev/mmcblk0", "", ""} << writable << false
            << false;
        // The host cannot write to a read-only disk, so leaving it in place puts no data at risk.
        QTest::newRow("a read-only LUN is not looked at")
            << true << QByteArray("configured\n") << QStringList{"", "/dev/mmcblk0boot0", ""}
            << QList<bool>{false, true, false} << false << true;
        QTest::newRow("suspended host counts as attached")
            << true << QByteArray("suspended\n") << exported << writable << false << false;
        // One letter is missing, so a comparison by prefix or by length of the text read would go
        // wrong here.
        QTest::newRow("the whole text 'not attached' is needed")
            << true << QByteArray("not attache") << exported << writable << false << false;
        // A null state writes no file. Together with the next row it shows that the disks decide
        // when the cable state is unknown.
        QTest::newRow("unreadable state counts as attached, disks still in use")
            << true << QByteArray() << exported << writable << false << false;
        QTest::newRow("unreadable state counts as attached, disks ejected")
            << true << QByteArray() << ejected << writable << false << true;
        QTest::newRow("LUNs that cannot be read are not safe")
            << true << QByteArray("configured\n") << ejected << writable << true << false;
    }
    void safeToRemove()
    {
        QFETCH(bool, bound);
        QFETCH(QByteArray, state);
        QFETCH(QStringList, lunFiles);
        QFETCH(QList<bool>, readOnly);
        QFETCH(bool, lunReadFails);
        QFETCH(bool, safe);

        auto world = std::make_shared<World>();
        auto gadget = makeGadget(world);
        gadget->setStorageDevice(QStringLiteral("mmcblk0"));
        QVERIFY(gadget->initMassStorage());
        QVERIFY(gadget->enableMassStorage(true));
        // Changed behind UsbGadget's back: its own flag still says enabled, so the answer has to
        // come from the library.
        if (!bound)
            world->bound = nullptr;
        FakeGadgetLibrary::Function *f = world->gadget("gms")->functions.first();
        // Overwrites what enabling has just set, the way a host changes it by ejecting disks.
        for (int i = 0; i < 3; ++i) {
            f->lunFiles[i] = lunFiles.at(i).toUtf8();
            f->lunReadOnly[i] = readOnly.at(i);
        }
        // Both read calls fail, so the outcome does not hang on which one is made first.
        if (lunReadFails) {
            world->failures.insert("getMsLunReadOnly", -5);
            world->failures.insert("getMsLunFile", -5);
        }
        // Only a null state is left out. The line end in the rows is part of the file and must not
        // spoil the comparison with "not attached".
        if (!state.isNull())
            Sandbox::instance().writeFile(QStringLiteral("/sys/class/udc/ci_hdrc.0/state"), state);

        QCOMPARE(gadget->isMassStorageSafeToRemove(), safe);
    }

    // On this machine there is no configfs: the real library must fail to
    // start, say why, and leave everything else working.
    void realLibraryWithoutConfigfs()
    {
        // Where gadget support exists, the calls below would create and bind gadgets on the
        // machine that runs the tests.
        if (QFileInfo::exists(QStringLiteral("/sys/kernel/config/usb_gadget")))
            QSKIP("configfs with USB gadget support is present: the real library would change this machine");

        // \S asks for at least one character of reason after the prefix. The wording depends on
        // the machine, so it is not compared.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^USB Gadget: Error initalizing: \\S.*")));
        // Without an argument UsbGadget uses the real library instead of the fake.
        UsbGadget gadget;
        QVERIFY(!gadget.initialized());
        QVERIFY(!gadget.initRndis());
        QVERIFY(!gadget.initMassStorage());
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^USB Gadget: Error enabling RNDIS \\S")));
        QVERIFY(!gadget.enableRndis(true));
        gadget.setStorageDevice(QStringLiteral("mmcblk0"));
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression(QStringLiteral("^USB Gadget: Error enabling Mass Storage \\S")));
        QVERIFY(!gadget.enableMassStorage(true));
        QVERIFY(!gadget.massStorageEnabled());
        QVERIFY(!gadget.isMassStorageSafeToRemove());
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression(QStringLiteral("^USB Gadget: Mass Storage disabled, ret -1 \\S")));
        // Switching off what never started also returns false, and the flag checked above was
        // false already.
        QVERIFY(!gadget.enableMassStorage(false));
        QTest::ignoreMessage(QtDebugMsg, "USB Gadget: RNDIS disabled");
        QVERIFY(!gadget.enableRndis(false));
        QVERIFY(!gadget.setRndisAttrs(QStringLiteral("00000001"), QStringLiteral("x"), 27));
    }
};

ZARN_SANDBOX_TEST_MAIN(TestUsbGadget)
#include "tst_usbgadget.moc"
