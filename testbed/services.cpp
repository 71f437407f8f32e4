/*
 * Runs helper programs as child processes whose lifetime is bound to C++ objects, and builds from
 * them a private network with service discovery: veth links, a D-Bus system bus and avahi-daemon.
 * The bus has to be up before avahi-daemon starts, and bringing it up also sets the log folder
 * that the later steps and the publishers write to. Readiness is judged by the appearance of each
 * daemon's socket, and a failed step leaves its reason in m_error.
 */
#include "services.h"

#include "runprogram.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace zarn::test {

// Blocks until the program has started, for at most 10 seconds. A failed start is only logged, so
// callers learn of it through isRunning() or waitForPath().
BackgroundProcess::BackgroundProcess(const QString &program, const QStringList &args, const QString &logPath)
{
    m_process.setProgram(program);
    m_process.setArguments(args);
    if (logPath.isEmpty()) {
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
    } else {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // Append lets several processes share one log, as all publishers do with
        // avahi-publish.log.
        m_process.setStandardOutputFile(logPath, QIODevice::Append);
    }
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_process.start();
    if (!m_process.waitForStarted(10000))
        qWarning().noquote() << "cannot start" << description() << ":" << m_process.errorString();
}

BackgroundProcess::~BackgroundProcess()
{
    stop();
}

bool BackgroundProcess::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

qint64 BackgroundProcess::pid() const
{
    return m_process.processId();
}

bool BackgroundProcess::waitForPath(const QString &path, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (QFileInfo::exists(path))
            return true;
        // Ends the wait early when the program has died.
        if (m_process.waitForFinished(20))
            return QFileInfo::exists(path);
    }
    return false;
}

// Sends SIGTERM, waits graceMs, then falls back to SIGKILL. Does nothing once the process has
// ended, so the destructor may follow an explicit call.
void BackgroundProcess::stop(int graceMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(graceMs)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString BackgroundProcess::description() const
{
    return (QStringList{m_process.program()} + m_process.arguments()).join(QLatin1Char(' '));
}

// One "ip link add" creates both ends; each is then configured in turn, stopping at the first
// command that fails. An empty address leaves that end without one. Addresses go to ip unchanged,
// so a prefix such as /24 must be part of the string.
bool addVethPair(const QString &name, const QString &address, const QString &peer, const QString &peerAddress)
{
    const QString ip = QStringLiteral("ip");
    if (!runTool(ip, {QStringLiteral("link"), QStringLiteral("add"), name, QStringLiteral("type"), QStringLiteral("veth"),
                      QStringLiteral("peer"), QStringLiteral("name"), peer}))
        return false;
    const QList<QPair<QString, QString>> ends{{name, address}, {peer, peerAddress}};
    for (const auto &end : ends) {
        if (!end.second.isEmpty()
            && !runTool(ip, {QStringLiteral("addr"), QStringLiteral("add"), end.second, QStringLiteral("dev"), end.first}))
            return false;
        // A veth end has carrier only when both ends are up. Multicast is needed because mDNS
        // travels by it.
        if (!runTool(ip, {QStringLiteral("link"), QStringLiteral("set"), end.first, QStringLiteral("multicast"),
                          QStringLiteral("on"), QStringLiteral("up")}))
            return false;
    }
    return true;
}

ZeroconfDaemons::~ZeroconfDaemons()
{
    stop();
}

bool ZeroconfDaemons::start(const QString &hostName, const QStringList &interfaces, const QString &logDir)
{
    return startBus(logDir) && startAvahi(hostName, interfaces);
}

bool ZeroconfDaemons::startBus(const QString &logDir)
{
    m_logDir = logDir;
    QDir().mkpath(logDir);
    // Both programs are checked before either starts, so a missing avahi-daemon is reported
    // without launching a bus.
    for (const char *program : {"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon"}) {
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable()) {
            m_error = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
            return false;
        }
    }
    // Both sockets live in the private /run: programs in this namespace that
    // use the system bus (avahi's clients among them) find them at their
    // usual paths, and the host's bus is never reached.
    QDir().mkpath(QStringLiteral("/run/dbus"));
    // With --nofork the daemon stays the direct child, so stop() signals the bus itself and not a
    // parent that has already exited.
    m_bus = std::make_unique<BackgroundProcess>(
        QStringLiteral("/usr/bin/dbus-daemon"),
        QStringList{QStringLiteral("--system"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile")},
        m_logDir + QStringLiteral("/dbus.log"));
    if (!m_bus->waitForPath(QStringLiteral("/run/dbus/system_bus_socket"))) {
        m_error = QStringLiteral("the system bus did not come up (see %1/dbus.log)").arg(m_logDir);
        stop();
        return false;
    }
    return true;
}

// Can be called again after stopAvahi() on the same bus, for instance with another host name. Once
// the bus check has passed, any failure stops the bus as well, so startBus() has to run again
// before a retry.
bool ZeroconfDaemons::startAvahi(const QString &hostName, const QStringList &interfaces, bool ipv6)
{
    if (!m_bus || !m_bus->isRunning()) {
        m_error = QStringLiteral("avahi-daemon needs the system bus (startBus)");
        return false;
    }
    const QString config = m_logDir + QStringLiteral("/avahi-daemon.conf");
    QFile conf(config);
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write %1").arg(config);
        stop();
        return false;
    }
    // Interfaces {"veth0", "veth1"} become "allow-interfaces=veth0,veth1". Host info and
    // workstation records are turned off, so browsing isn't cluttered with entries no test
    // published.
    conf.write("[server]\nhost-name=" + hostName.toUtf8() + "\nuse-ipv4=yes\nuse-ipv6=" + (ipv6 ? "yes" : "no")
               + "\nallow-interfaces=" + interfaces.join(QLatin1Char(',')).toUtf8()
               + "\nenable-dbus=yes\n"
                 "[wide-area]\nenable-wide-area=no\n"
                 "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    conf.close();
    QDir().mkpath(QStringLiteral("/run/avahi-daemon"));
    // A socket left by an earlier daemon that did not end cleanly would end
    // the wait below at once.
    QFile::remove(QStringLiteral("/run/avahi-daemon/socket"));
    m_avahi = std::make_unique<BackgroundProcess>(
        QStringLiteral("/usr/sbin/avahi-daemon"),
        QStringList{QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"), QStringLiteral("--no-rlimits"),
                    QStringLiteral("-f"), config},
        m_logDir + QStringLiteral("/avahi.log"));
    if (!m_avahi->waitForPath(QStringLiteral("/run/avahi-daemon/socket"))) {
        m_error = QStringLiteral("avahi-daemon did not come up (see %1/avahi.log)").arg(m_logDir);
        stop();
        return false;
    }
    return true;
}

// Destroying the object ends the daemon and waits for it; the bus keeps running.
void ZeroconfDaemons::stopAvahi()
{
    m_avahi.reset();
}

bool ZeroconfDaemons::isAvahiRunning() const
{
    return m_avahi && m_avahi->isRunning();
}

// avahi-publish holds the registration only while it runs, so the record lasts as long as the
// caller keeps the returned object. For name "web", type "_http._tcp", port 80 and txt {"a=1"} the
// arguments are: -s web _http._tcp 80 a=1. Returning means the program was launched, not that the
// service is announced yet.
std::unique_ptr<BackgroundProcess> ZeroconfDaemons::publishService(const QString &name, const QString &type, int port,
                                                                   const QStringList &txt, const QString &host)
{
    QStringList args{QStringLiteral("-s")};
    if (!host.isEmpty())
        args << QStringLiteral("-H") << host;
    args << name << type << QString::number(port) << txt;
    return std::make_unique<BackgroundProcess>(QStringLiteral("avahi-publish"), args,
                                               m_logDir + QStringLiteral("/avahi-publish.log"));
}

// The address record also lives only as long as the returned object. It can supply the name that
// publishService() takes as host.
std::unique_ptr<BackgroundProcess> ZeroconfDaemons::publishAddress(const QString &host, const QString &address)
{
    // -R: no reverse record, which the daemon's own host name already holds
    // when the address is one of this namespace's.
    return std::make_unique<BackgroundProcess>(
        QStringLiteral("avahi-publish"), QStringList{QStringLiteral("-a"), QStringLiteral("-R"), host, address},
        m_logDir + QStringLiteral("/avahi-publish.log"));
}

void ZeroconfDaemons::stop()
{
    // The avahi daemon goes first because it is a client of the bus. m_error is left alone, so the
    // failure paths can set it and then call stop().
    m_avahi.reset();
    m_bus.reset();
}

} // namespace zarn::test
