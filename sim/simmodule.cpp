#include "simmodule.h"

#include "buildsettings.h"
#include "configblock.h"
#include "moduleinformation.h"
#include "runprogram.h"
#include "sandbox.h"
#include "services.h"
#include "simidentity.h"
#include "simulatedmodule.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpSocket>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using zarn::test::BackgroundProcess;
using zarn::test::LoopDevice;
using zarn::test::Sandbox;
using zarn::test::ZeroconfDaemons;

namespace zarn::sim {

namespace {

void say(const QString &line)
{
    std::fprintf(stderr, "sim: %s\n", qPrintable(line));
    std::fflush(stderr);
}

bool failed(const QString &why)
{
    say(QStringLiteral("error: ") + why);
    return false;
}

QByteArray enc(const QString &path)
{
    return QFile::encodeName(path);
}

const char kTmp[] = "/tmp";
const char kGadgetConfig[] = "/sys/kernel/config";

bool privateTree(const char *dir, const char *options)
{
    QString why;
    if (!Sandbox::instance().privateTree(QString::fromLatin1(dir), options, &why))
        return failed(why);
    return true;
}

bool writeHostFile(const QString &path, const QByteArray &content, QIODevice::OpenMode extra = QIODevice::Truncate)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | extra))
        return false;
    return f.write(content) == content.size();
}

// One NAME=value line per variable; a value in single quotes for the shell.
QByteArray shellAssignment(const QString &name, const QString &value)
{
    QString quoted = value;
    quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return (name + QStringLiteral("='") + quoted + QStringLiteral("'\n")).toUtf8();
}

// What an installer that was stopped halfway may have left: mounts below
// /run/media, and mounts of the module's block devices (its loop devices and
// their partitions) wherever they are. Innermost first. Known by device
// number: a bind from the host's root file system names a "/dev/" source as
// well, and taking "/" away with them would leave the release of the loop
// devices writing through to the host's own /mnt and /dev.
QStringList leftoverMounts(const QList<const LoopDevice *> &devices)
{
    QSet<QByteArray> numbers; // "major:minor", as mountinfo has them
    const QString sysBlock = Sandbox::instance().hostSys() + QStringLiteral("/class/block/");
    for (const LoopDevice *device : devices) {
        if (!device || !device->isValid())
            continue;
        numbers << QByteArray::number(major(device->dev())) + ':' + QByteArray::number(minor(device->dev()));
        const QString dir = sysBlock + device->name();
        for (const QString &part : QDir(dir).entryList({device->name() + QStringLiteral("p*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile dev(dir + QLatin1Char('/') + part + QStringLiteral("/dev"));
            if (dev.open(QIODevice::ReadOnly))
                numbers << dev.readAll().trimmed();
        }
    }
    QStringList points;
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return points;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QString point = QString::fromUtf8(fields[4]);
        if (point.startsWith(QLatin1String("/run/media/")) || numbers.contains(fields[2]))
            points.prepend(point);
    }
    return points;
}

} // namespace

QStringList moduleTrees()
{
    return zarn::test::privateTrees() << QString::fromLatin1(kTmp) << QString::fromLatin1(kGadgetConfig);
}

SimulatedModule::SimulatedModule(const SimOptions &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
{
    m_token = QString::number(QRandomGenerator::system()->generate(), 16);
}

SimulatedModule::~SimulatedModule()
{
    tearDown();
}

QString SimulatedModule::statePath(const QString &name) const
{
    return m_options.stateDir + QLatin1Char('/') + name;
}

void SimulatedModule::setEnv(const QString &name, const QString &value)
{
    for (auto &entry : m_env) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    m_env.append({name, value});
}

bool SimulatedModule::setUp()
{
    Sandbox &sb = Sandbox::instance();
    // The token marks this run's files: the loop devices' backing files
    // carry it, so a test can tell from the host that none is left.
    m_work = sb.makeTempDir(QStringLiteral("zarn-sim-") + m_token);
    QDir().mkpath(statePath(QStringLiteral("logs")));
    say(QStringLiteral("building the simulated module (run %1)").arg(m_token));

    if (!privateTmp() || !moduleFixtures() || !configBlock() || !systemFiles() || !stubs() || !network()
        || !demoImages() || !usbStick() || !imageServer())
        return false;
    zeroconf();
    if (!display())
        return false;
    exportEnvironment();
    writeState();

    say(QStringLiteral("ready: %1 module, product %2 %3, serial %4 (PID8 %5), host name %6")
            .arg(QLatin1String(kSocId), QStringLiteral("%1").arg(kProductId, 4, 10, QLatin1Char('0')),
                 QLatin1String(kVersion), QLatin1String(kSerial), QLatin1String(kFullProductNumber),
                 QLatin1String(kHostName)));
    say(QStringLiteral("  eMMC /dev/emmc -> mmcblk0 (%1, %2 MiB), boot areas mmcblk0boot0 (%3), mmcblk0boot1 (%4)")
            .arg(m_module->userArea->name())
            .arg(kEmmcUserBytes >> 20)
            .arg(m_module->bootArea0->name(), m_module->bootArea1->name()));
    say(QStringLiteral("  USB stick /dev/sda (%1) with sda1, ext4 \"ZARNSIMUSB\"").arg(m_usb->name()));
    say(QStringLiteral("  eth0 %1; image server http://%2/ at 127.0.0.1:80")
            .arg(QLatin1String(kEthAddress), QStringLiteral(ZARN_IMAGE_SERVER_HOST)));
    say(m_zeroconfNote.isEmpty()
            ? QStringLiteral("  zeroconf lab feed \"%1\" at http://%2:80%3")
                  .arg(QLatin1String(kLabServiceName), QLatin1String(kLabHost), QLatin1String(kLabFeedPath))
            : QStringLiteral("  no zeroconf lab feed: ") + m_zeroconfNote);
    return true;
}

bool SimulatedModule::privateTmp()
{
    // The module's own /tmp: the installer's caches and the X server's
    // socket stay inside, and vanish with the namespace. What the module
    // needs of the host's /tmp is carried through: a checkout or state
    // folder there, and a host display's socket folder (abstract X sockets
    // belong to the host's network namespace and cannot be reached from
    // here).
    if (!privateTree(kTmp, "mode=1777"))
        return false;
    if (m_options.display == DisplayMode::Host) {
        if (!m_options.hostXauthority.isEmpty()) {
            const QString cookie = QStringLiteral("/tmp/.zarn-sim-Xauthority");
            if (!writeHostFile(cookie, m_options.hostXauthority))
                return failed(QStringLiteral("cannot write %1").arg(cookie));
            ::chmod(enc(cookie).constData(), 0600);
        }
    }
    QDir().mkpath(QStringLiteral("/run/user/0"));
    ::chmod("/run/user/0", 0700);
    setEnv(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("/run/user/0"));
    // USB gadgets are made in configfs: an empty folder in its place makes
    // the gadget library report that there is none, as on a machine without
    // the gadget drivers, and keeps the host's gadgets out of reach.
    if (QFileInfo(QString::fromLatin1(kGadgetConfig)).isDir() && !privateTree(kGadgetConfig, "mode=0755"))
        return false;
    return true;
}

bool SimulatedModule::moduleFixtures()
{
    // The test bed's simulated module makes what the kernel shows of the
    // SoC, the eMMC (sparse files in the private scratch space: only what
    // gets written takes memory, and everything goes with the namespace),
    // the host name and stubs of the tools the installer's start-up runs.
    // The configuration block comes next, from the installer's own code.
    zarn::test::ModuleSpec spec;
    spec.socId = kSocId;
    spec.compatible = QByteArray("zarn,imx8mm-demo\0fsl,imx8mm\0", 29);
    spec.revision = "1.0";
    spec.configBlock = false;
    spec.userAreaBytes = kEmmcUserBytes;
    spec.bootAreaBytes = kEmmcBootBytes;
    spec.hostname = QByteArray(kHostName) + '\n';
    spec.workDir = m_work;
    m_module = std::make_unique<zarn::test::SimulatedModule>(spec);
    if (!m_module->userArea->isValid() || !m_module->bootArea0->isValid() || !m_module->bootArea1->isValid())
        return failed(QStringLiteral("cannot attach the eMMC's loop devices"));

    Sandbox &sb = Sandbox::instance();
    const QString soc = QStringLiteral("/sys/bus/soc/devices/soc0/");
    sb.writeFile(soc + QStringLiteral("machine"), QByteArray(kMachine) + '\n');
    sb.writeFile(soc + QStringLiteral("family"), "Freescale i.MX\n");
    sb.writeFile(QStringLiteral("/proc/device-tree/model"), QByteArray(kMachine) + '\0');
    // Boot areas come up read-only, as the kernel makes them.
    for (const char *boot : {"mmcblk0boot0", "mmcblk0boot1"})
        sb.writeFile(QStringLiteral("/sys/block/%1/force_ro").arg(QLatin1String(boot)), "1\n");
    sb.writeFile(QStringLiteral("/sys/block/mmcblk0/removable"), "0\n");
    return true;
}

bool SimulatedModule::configBlock()
{
    // Made with the installer's own code, then read back the way the
    // installer will: the simulation fails here rather than in the window.
    const std::unique_ptr<ConfigBlock> block(
        ConfigBlock::createUserConfigBlock(kProductId, QLatin1String(kVersion), QLatin1String(kSerial)));
    const std::unique_ptr<ModuleInformation> module(ModuleInformation::detectModule());
    if (!module || module->socType() != QLatin1String(kSocId) || module->storageClass() != STORAGE_EMMC)
        return failed(QStringLiteral("the SoC fixtures do not make an %1 eMMC module").arg(QLatin1String(kSocId)));
    if (!block->writeToBlockdev(module->configBlockPartition(), module->configBlockOffset()))
        return failed(QStringLiteral("cannot write the configuration block to %1").arg(module->configBlockPartition()));
    const std::unique_ptr<ConfigBlock> read(module->readConfigBlock());
    if (!read || read->getFullProductNumber() != QLatin1String(kFullProductNumber)
        || read->getSerialNumber() != QLatin1String(kSerial) || read->needsWrite())
        return failed(QStringLiteral("the configuration block does not read back"));
    for (quint16 id : module->productIds())
        m_products << QStringLiteral("%1").arg(id, 4, 10, QLatin1Char('0'));
    if (!m_products.contains(read->getProductNumber()))
        return failed(QStringLiteral("product %1 is not an %2 product").arg(read->getProductNumber(), QLatin1String(kSocId)));
    return true;
}

bool SimulatedModule::systemFiles()
{
    Sandbox &sb = Sandbox::instance();
    // A private UTS namespace: the host keeps its name.
    if (::sethostname(kHostName, std::strlen(kHostName)) != 0)
        return failed(QStringLiteral("cannot set the module's host name"));
    // The module resolves the maker's image server to the loopback server,
    // and the lab server that zeroconf announces to its lab address (there
    // is no mDNS resolver in the name service here).
    sb.writeFile(QStringLiteral("/etc/hosts"),
                 QByteArray("127.0.0.1\tlocalhost\n127.0.1.1\t") + kHostName + "\n127.0.0.1\t" ZARN_IMAGE_SERVER_HOST "\n"
                     + kLabAddress + '\t' + kLabHost + '\n');
    sb.writeFile(QStringLiteral("/etc/resolv.conf"), "# The simulated module has no name server: see /etc/hosts.\n");
    sb.writeFile(QStringLiteral("/etc/fw_env.config"), kFwEnvConfig);
    sb.makeDir(QStringLiteral("/run/media"));
    return true;
}

bool SimulatedModule::stubs()
{
    Sandbox &sb = Sandbox::instance();
    // What cannot run here. The stubs record every call in their folders
    // (SIM_STUB_* in the state's env file); the module made the first two.
    zarn::test::ToolStub &hostName = m_module->avahiSetHostName;
    hostName.setScript("echo \"Host name successfully changed to $1\"\n");
    zarn::test::ToolStub &kobs = m_module->kobsNg;
    kobs.setScript("echo 'kobs-ng: no raw NAND on this module'\n");
    // eMMC boot partition selection through EXT_CSD: the stub keeps
    // PARTITION_CONFIG in its folder and answers from it.
    zarn::test::ToolStub mmc = sb.stubTool(QStringLiteral("/usr/bin/mmc"));
    mmc.setScript(R"SH(state="$d/partition_config"
[ -s "$state" ] || echo 0x48 > "$state"
case "$1 $2" in
"extcsd read")
    v=$(cat "$state")
    echo "============================================="
    echo "  Extended CSD rev 1.8 (MMC 5.1) (simulated)"
    echo "============================================="
    echo "Boot configuration bytes [PARTITION_CONFIG: $v]"
    case $(( (v >> 3) & 7 )) in
    1) echo " Boot Partition 1 enabled" ;;
    2) echo " Boot Partition 2 enabled" ;;
    7) echo " User Area Enabled for boot" ;;
    *) echo " Not boot enable" ;;
    esac ;;
"bootpart enable")
    printf '0x%02x\n' $(( ($4 << 6) | ($3 << 3) )) > "$state" ;;
*)
    echo "mmc: '$*' is not simulated" >&2
    exit 1 ;;
esac
)SH");
    setEnv(QStringLiteral("SIM_STUB_AVAHI_SET_HOST_NAME"), hostName.dir());
    setEnv(QStringLiteral("SIM_STUB_KOBS_NG"), kobs.dir());
    setEnv(QStringLiteral("SIM_STUB_MMC"), mmc.dir());
    return true;
}

bool SimulatedModule::network()
{
    if (!zarn::test::addVethPair(QStringLiteral("eth0"), QLatin1String(kEthAddress), QStringLiteral("lab0"),
                                 QLatin1String(kLabAddressCidr)))
        return failed(QStringLiteral("cannot make eth0"));
    return true;
}

bool SimulatedModule::demoImages()
{
    m_serverRoot = m_work + QStringLiteral("/server");
    m_usbDiskFile = m_work + QStringLiteral("/usb-stick.img");
    QStringList args{QStringLiteral(ZARN_SIM_DIR "/make-demo-images"), QStringLiteral("--server"), m_serverRoot,
                     QStringLiteral("--usb-disk"), m_usbDiskFile, QStringLiteral("--products"), m_products.join(QLatin1Char(','))};
    if (m_options.failingImage)
        args << QStringLiteral("--failing-image");
    int code = -1;
    const QByteArray output = zarn::test::runProgram(QStringLiteral("/bin/bash"), args, &code);
    writeHostFile(statePath(QStringLiteral("logs/demo-images.log")), output);
    if (code != 0)
        return failed(QStringLiteral("making the demo images failed:\n") + QString::fromUtf8(output));
    return true;
}

bool SimulatedModule::usbStick()
{
    Sandbox &sb = Sandbox::instance();
    m_usb = std::make_unique<LoopDevice>(m_usbDiskFile);
    if (!m_usb->isValid())
        return failed(QStringLiteral("cannot attach the USB stick"));
    m_usb->addAlias(QLatin1String(kUsbDisk));
    sb.writeFile(QStringLiteral("/sys/block/%1/removable").arg(QLatin1String(kUsbDisk)), "1\n");
    sb.refreshPartitions();
    if (!QFileInfo::exists(QStringLiteral("/dev/%11").arg(QLatin1String(kUsbDisk))))
        return failed(QStringLiteral("the USB stick's partition did not appear"));
    return true;
}

bool SimulatedModule::imageServer()
{
    QStringList arguments{QStringLiteral(ZARN_TESTBED_DIR "/httpserver.py"), QStringLiteral("--root"), m_serverRoot,
                          QStringLiteral("--bind"), QStringLiteral("0.0.0.0"), QStringLiteral("--port"), QStringLiteral("80"),
                          QStringLiteral("--log"), statePath(QStringLiteral("http-requests.log"))};
    for (const QString &rule : qAsConst(m_options.throttles))
        arguments << QStringLiteral("--throttle") << rule;
    m_httpServer = std::make_unique<BackgroundProcess>(QStringLiteral("python3"), arguments,
                                                       statePath(QStringLiteral("logs/http-server.log")));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000 && m_httpServer->isRunning()) {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), 80);
        if (probe.waitForConnected(500))
            return true;
        QThread::msleep(50);
    }
    return failed(QStringLiteral("the image server did not come up (see %1)").arg(statePath(QStringLiteral("logs/http-server.log"))));
}

void SimulatedModule::zeroconf()
{
    m_zeroconf = std::make_unique<ZeroconfDaemons>();
    if (!m_zeroconf->start(QLatin1String(kHostName), {QStringLiteral("eth0")}, statePath(QStringLiteral("logs")))) {
        m_zeroconfNote = m_zeroconf->error();
        m_zeroconf.reset();
        return;
    }
    // The lab server has a name and an address of its own, on the lab side
    // of the Ethernet link; its image list is on the same HTTP server.
    m_publishers.push_back(m_zeroconf->publishAddress(QLatin1String(kLabHost), QLatin1String(kLabAddress)));
    m_publishers.push_back(m_zeroconf->publishService(QLatin1String(kLabServiceName), QStringLiteral("_zarn._tcp"), 80,
                                                      {QStringLiteral("path=") + QLatin1String(kLabFeedPath)},
                                                      QLatin1String(kLabHost)));
    // Name probing takes about a second; the module counts as ready once
    // the lab server can be found.
    QElapsedTimer timer;
    timer.start();
    const QString log = statePath(QStringLiteral("logs/avahi-publish.log"));
    while (timer.elapsed() < 8000) {
        QFile f(log);
        const QByteArray text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        if (text.contains(QByteArray("Established under name '") + kLabHost + '\'')
            && text.contains(QByteArray("Established under name '") + kLabServiceName + '\''))
            return;
        QThread::msleep(50);
    }
    m_zeroconfNote = QStringLiteral("the lab server was not announced (see %1)").arg(log);
    m_publishers.clear();
    m_zeroconf.reset();
}

bool SimulatedModule::display()
{
    switch (m_options.display) {
    case DisplayMode::Xvfb: {
        m_xvfb = std::make_unique<BackgroundProcess>(
            QStringLiteral("Xvfb"),
            // No reset when the last client goes: the readiness probes below
            // are clients, and a window manager or an installer that
            // connects while the server resets is refused and gives up.
            QStringList{QStringLiteral(":0"), QStringLiteral("-screen"), QStringLiteral("0"),
                        m_options.screen + QStringLiteral("x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                        QStringLiteral("-noreset")},
            statePath(QStringLiteral("logs/xvfb.log")));
        if (!m_xvfb->waitForPath(QStringLiteral("/tmp/.X11-unix/X0")))
            return failed(QStringLiteral("Xvfb did not come up (see %1)").arg(statePath(QStringLiteral("logs/xvfb.log"))));
        setEnv(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
        // On a module the installer's maximised window fills the screen.
        // Without a window manager X leaves it at its form size in a corner,
        // so the virtual screen gets one that maximises windows.
        m_windowManager = std::make_unique<BackgroundProcess>(
            QStringLiteral("env"),
            QStringList{QStringLiteral("DISPLAY=:0"), QStringLiteral("openbox"), QStringLiteral("--sm-disable")},
            statePath(QStringLiteral("logs/windowmanager.log")));
        if (!waitForWindowManager())
            return failed(QStringLiteral("the window manager did not come up (see %1)")
                              .arg(statePath(QStringLiteral("logs/windowmanager.log"))));
        break;
    }
    case DisplayMode::Host:
        setEnv(QStringLiteral("DISPLAY"), m_options.hostDisplay);
        if (!m_options.hostXauthority.isEmpty())
            setEnv(QStringLiteral("XAUTHORITY"), QStringLiteral("/tmp/.zarn-sim-Xauthority"));
        break;
    case DisplayMode::Offscreen:
        setEnv(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        break;
    }
    return true;
}

// The installer maximises its window when it starts; a window manager that
// comes up later would find it already placed.
bool SimulatedModule::waitForWindowManager()
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 10000 && m_windowManager->isRunning()) {
        int code = -1;
        const QByteArray out = zarn::test::runProgram(QStringLiteral("xprop"),
                                          {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}, &code,
                                          QByteArray(), {QStringLiteral("DISPLAY=:0")});
        if (code == 0 && out.contains("window id"))
            return true;
        QThread::msleep(50);
    }
    return false;
}

void SimulatedModule::exportEnvironment()
{
    // The host's session bus and runtime folder are not reachable from here,
    // nor is a proxy of the host's: the module's downloads go to its own
    // network.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    for (const char *proxy : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                              "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"})
        qunsetenv(proxy);
    qunsetenv("XAUTHORITY");
    qunsetenv("QT_QPA_PLATFORM");
    qunsetenv("DISPLAY");
    // The sandbox put the stubs' folder at the front of PATH.
    setEnv(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    for (const auto &entry : qAsConst(m_env)) {
        if (!entry.first.startsWith(QLatin1String("SIM_")))
            qputenv(entry.first.toLocal8Bit().constData(), entry.second.toLocal8Bit());
    }
}

void SimulatedModule::writeState()
{
    // env: for scripts and tests (sourced by sim/simctl). exec-env: what a
    // command run inside the module gets (NAME=value per line).
    QByteArray env;
    QByteArray execEnv;
    auto add = [&env](const QString &name, const QString &value) { env += shellAssignment(name, value); };
    add(QStringLiteral("SIM_TOKEN"), m_token);
    add(QStringLiteral("SIM_SOC"), QLatin1String(kSocId));
    add(QStringLiteral("SIM_PRODUCT_ID"), QString::number(kProductId));
    add(QStringLiteral("SIM_PRODUCT_NUMBER"), QStringLiteral("%1").arg(kProductId, 4, 10, QLatin1Char('0')));
    add(QStringLiteral("SIM_VERSION"), QLatin1String(kVersion));
    add(QStringLiteral("SIM_SERIAL"), QLatin1String(kSerial));
    add(QStringLiteral("SIM_PID8"), QLatin1String(kFullProductNumber));
    add(QStringLiteral("SIM_HOSTNAME"), QLatin1String(kHostName));
    add(QStringLiteral("SIM_IMAGE_SERVER_HOST"), QStringLiteral(ZARN_IMAGE_SERVER_HOST));
    add(QStringLiteral("SIM_IMAGE_SERVER_ROOT"), m_serverRoot);
    add(QStringLiteral("SIM_HTTP_LOG"), statePath(QStringLiteral("http-requests.log")));
    add(QStringLiteral("SIM_EMMC"), QStringLiteral("/dev/mmcblk0"));
    add(QStringLiteral("SIM_EMMC_BOOT0"), QStringLiteral("/dev/mmcblk0boot0"));
    add(QStringLiteral("SIM_EMMC_BOOT1"), QStringLiteral("/dev/mmcblk0boot1"));
    add(QStringLiteral("SIM_EMMC_LOOP"), m_module->userArea->path());
    add(QStringLiteral("SIM_EMMC_BOOT0_LOOP"), m_module->bootArea0->path());
    add(QStringLiteral("SIM_EMMC_BOOT1_LOOP"), m_module->bootArea1->path());
    add(QStringLiteral("SIM_CONFIG_BLOCK_OFFSET"), QString::number(kEmmcBootBytes - 512));
    add(QStringLiteral("SIM_USB"), QStringLiteral("/dev/") + QLatin1String(kUsbDisk));
    add(QStringLiteral("SIM_USB_LOOP"), m_usb->path());
    add(QStringLiteral("SIM_ETH0_ADDRESS"), QLatin1String(kEthAddress));
    add(QStringLiteral("SIM_LAB_HOST"), QLatin1String(kLabHost));
    add(QStringLiteral("SIM_ZEROCONF"), m_zeroconfNote.isEmpty() ? QStringLiteral("1") : QStringLiteral("0"));
    add(QStringLiteral("SIM_ZARN"), m_options.runZarn ? m_options.zarn : QString());
    for (const auto &entry : qAsConst(m_env)) {
        add(entry.first, entry.second);
        if (!entry.first.startsWith(QLatin1String("SIM_")))
            execEnv += (entry.first + QLatin1Char('=') + entry.second + QLatin1Char('\n')).toUtf8();
    }
    writeHostFile(statePath(QStringLiteral("env")), env);
    writeHostFile(statePath(QStringLiteral("exec-env")), execEnv);
}

bool SimulatedModule::startZarn()
{
    QFile::remove(statePath(QStringLiteral("zarn.exit")));
    m_zarnProcess.setProgram(m_options.zarn);
    m_zarnProcess.setArguments(m_options.zarnArgs);
    m_zarnProcess.setWorkingDirectory(QStringLiteral("/"));
    m_zarnProcess.setProcessChannelMode(QProcess::MergedChannels);
    m_zarnProcess.setStandardInputFile(QProcess::nullDevice());
    connect(&m_zarnProcess, &QProcess::readyRead, this, &SimulatedModule::relayZarnOutput);
    connect(&m_zarnProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int code, QProcess::ExitStatus status) {
                relayZarnOutput();
                if (!m_zarnPending.isEmpty()) {
                    m_zarnPending += '\n';
                    relayZarnOutput();
                }
                // Ended by a signal: QProcess does not say which, and the
                // usual one is the stop's SIGTERM.
                m_zarnExitCode = status == QProcess::NormalExit ? code : 128 + SIGTERM;
                writeHostFile(statePath(QStringLiteral("zarn.exit")), QByteArray::number(m_zarnExitCode) + '\n');
                say(QStringLiteral("the installer ended with exit code %1").arg(m_zarnExitCode));
                emit zarnEnded(m_zarnExitCode);
            });
    say(QStringLiteral("starting %1 %2").arg(m_options.zarn, m_options.zarnArgs.join(QLatin1Char(' '))));
    m_zarnProcess.start();
    if (!m_zarnProcess.waitForStarted(10000))
        return failed(QStringLiteral("cannot start %1: %2").arg(m_options.zarn, m_zarnProcess.errorString()));
    writeHostFile(statePath(QStringLiteral("zarn.pid")), QByteArray::number(m_zarnProcess.processId()) + '\n');
    return true;
}

void SimulatedModule::relayZarnOutput()
{
    // Whole lines, to the terminal and to zarn.log.
    m_zarnPending += m_zarnProcess.readAll();
    const int end = m_zarnPending.lastIndexOf('\n');
    if (end < 0)
        return;
    const QByteArray lines = m_zarnPending.left(end + 1);
    m_zarnPending.remove(0, end + 1);
    std::fwrite(lines.constData(), 1, size_t(lines.size()), stdout);
    std::fflush(stdout);
    writeHostFile(statePath(QStringLiteral("zarn.log")), lines, QIODevice::Append);
}

void SimulatedModule::tearDown()
{
    if (m_tornDown)
        return;
    m_tornDown = true;
    if (m_zarnProcess.state() != QProcess::NotRunning) {
        say(QStringLiteral("stopping the installer"));
        m_zarnProcess.terminate();
        if (!m_zarnProcess.waitForFinished(5000)) {
            m_zarnProcess.kill();
            m_zarnProcess.waitForFinished(5000);
        }
    }
    // Nothing may hold the loop devices when they are released.
    QList<const LoopDevice *> devices{m_usb.get()};
    if (m_module)
        devices << m_module->userArea.get() << m_module->bootArea0.get() << m_module->bootArea1.get();
    for (const QString &point : leftoverMounts(devices))
        ::umount2(enc(point).constData(), MNT_DETACH);
    m_publishers.clear();
    m_zeroconf.reset();
    m_httpServer.reset();
    m_windowManager.reset();
    m_xvfb.reset();
    m_usb.reset();
    m_module.reset();
    say(QStringLiteral("simulated module stopped"));
}

} // namespace zarn::sim
