/*
 * Builds a small private zeroconf network for tests: veth links with fixed addresses, a D-Bus
 * system bus, avahi-daemon on top of them, and one avahi-publish-service process for each
 * published service. The layers depend on each other, so start() brings up links, bus and daemon
 * in that order and the destructor takes everything down in reverse. Configuration and log files
 * share one directory, and readiness is found by polling what the child processes write there. A
 * start step whose result already stands returns true without doing it again.
 */
#include "zeroconftestnet.h"

#include "runprogram.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <functional>

namespace zarn::test {

namespace {

// Must be the same path as the listen address in kBusConfig, because startBus() looks here for a
// socket left behind or owned by another bus.
const char kBusSocket[] = "/run/dbus/system_bus_socket";
const char kConfigDir[] = "/run/zarn-zeroconf";
const int kStartTimeoutMs = 10000;

// A file that can't be opened reads as empty, so the polling callers can ask for a log before its
// process has created it.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A short write counts as failure too, not just a failed open.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// Polls until the condition holds, the process ends or the time is up.
bool waitFor(const std::function<bool()> &condition, const QProcess *process, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        // The condition is asked once more before giving up, since it may have come true after the
        // loop's own test. With a null process just the time limit applies.
        if ((process && process->state() == QProcess::NotRunning) || timer.elapsed() > timeoutMs)
            return condition();
        QThread::msleep(20);
    }
    return true;
}

bool linkExists(const QString &name)
{
    // Starts at -1 so that the link counts as absent unless the program reports exit code 0.
    int code = -1;
    runProgram(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"), name}, &code);
    return code == 0;
}

// The policy lets every user own any name and talk to anyone, so avahi-daemon can claim its bus
// name without a policy file of its own being installed.
const char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

} // namespace

ZeroconfTestNet::ZeroconfTestNet()
    : ZeroconfTestNet(Options())
{
}

ZeroconfTestNet::ZeroconfTestNet(const Options &options)
    : m_options(options)
    , m_configDir(QString::fromLatin1(kConfigDir))
{
}

ZeroconfTestNet::~ZeroconfTestNet()
{
    // A copy of the keys, because unpublish() removes entries from m_publishers while the loop
    // runs.
    const QStringList names = m_publishers.keys();
    for (const QString &name : names)
        unpublish(name);
    stopAvahi();
    stopBus();
    // Deleting one end of a veth pair removes the other as well, which is why m_createdLinks holds
    // just the first name of each pair.
    for (const QString &link : qAsConst(m_createdLinks))
        runProgram(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("del"), link});
    // The logs go with the directory, so log() has to be called before destruction.
    QDir(m_configDir).removeRecursively();
}

bool ZeroconfTestNet::start()
{
    // Evaluation stops at the first step that fails. Links come first because the avahi
    // configuration names them, and avahi-daemon needs a running bus.
    return startLinks() && startBus() && startAvahi();
}

bool ZeroconfTestNet::mayStart(QString *why) const
{
    // Never the host's network or the host's bus.
    if (!qEnvironmentVariableIsSet("ZARN_IN_SANDBOX")) {
        const QStringList links = QString::fromUtf8(runProgram(QStringLiteral("ip"), {QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show")}))
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : links) {
            // A line such as "2: eth0@if5: <UP>" gives "eth0@if5" between the first two colons,
            // and then "eth0" once the peer part after the @ is cut off.
            const QString name = line.section(QLatin1Char(':'), 1, 1).trimmed().section(QLatin1Char('@'), 0, 0);
            if (name != QLatin1String("lo") && !m_createdLinks.contains(name)) {
                *why = QStringLiteral("not in a private network namespace (link %1)").arg(name);
                return false;
            }
        }
    }
    return true;
}

bool ZeroconfTestNet::startLinks()
{
    QString why;
    if (!mayStart(&why)) {
        qWarning() << "ZeroconfTestNet:" << why;
        return false;
    }
    // Links that already exist are used as they are: they get no address here, and the destructor
    // doesn't delete them.
    QStringList missing;
    for (const QString &name : qAsConst(m_options.interfaces))
        if (!m_createdLinks.contains(name) && !linkExists(name))
            missing << name;
    const QString ip = QStringLiteral("ip");
    int pair = 0;
    for (int i = 0; i < missing.size(); i += 2, ++pair) {
        const QString a = missing.at(i);
        const QString b = i + 1 < missing.size() ? missing.at(i + 1) : a + QLatin1Char('p');
        if (!runTool(ip, {QStringLiteral("link"), QStringLiteral("add"), a, QStringLiteral("type"), QStringLiteral("veth"),
                          QStringLiteral("peer"), QStringLiteral("name"), b}))
            return false;
        // Recorded before the ends are configured, so the destructor also removes the pair when a
        // later command fails.
        m_createdLinks << a;
        const QStringList ends = {a, b};
        for (int end = 0; end < 2; ++end) {
            const QString &link = ends.at(end);
            // Without duplicate address detection a link-local IPv6
            // address is usable at once instead of after about 1 s.
            writeFile(QStringLiteral("/proc/sys/net/ipv6/conf/%1/accept_dad").arg(link), "0");
            const QString address = QStringLiteral("10.77.%1.%2").arg(pair).arg(end + 1);
            if (!runTool(ip, {QStringLiteral("addr"), QStringLiteral("add"), address + QStringLiteral("/24"), QStringLiteral("dev"), link})
                || !runTool(ip, {QStringLiteral("link"), QStringLiteral("set"), link, QStringLiteral("multicast"), QStringLiteral("on"),
                                 QStringLiteral("up")}))
                return false;
            m_addresses.insert(link, address);
        }
    }
    return true;
}

bool ZeroconfTestNet::startBus()
{
    if (isBusRunning())
        return true;
    QString why;
    if (!mayStart(&why)) {
        qWarning() << "ZeroconfTestNet:" << why;
        return false;
    }
    if (QFile::exists(QString::fromLatin1(kBusSocket))) {
        // stopBus() keeps the QProcess object, so a non-null m_bus here means this object started
        // a bus before and the socket may be removed. With a null m_bus the socket belongs to
        // someone else.
        if (!m_bus) {
            qWarning() << "ZeroconfTestNet: a system bus already listens on" << kBusSocket << "; refusing to start another";
            return false;
        }
        QFile::remove(QString::fromLatin1(kBusSocket)); // left by our own earlier bus
    }
    QDir().mkpath(m_configDir);
    QDir().mkpath(QStringLiteral("/run/dbus"));
    const QString config = m_configDir + QStringLiteral("/bus.conf");
    const QString addressFile = m_configDir + QStringLiteral("/bus.address");
    writeFile(config, kBusConfig);
    // The wait below takes a newline in this file as the sign of readiness, so an earlier bus's
    // address must not be there.
    QFile::remove(addressFile);
    m_bus = std::make_unique<QProcess>();
    m_bus->setStandardOutputFile(addressFile);
    m_bus->setStandardErrorFile(m_configDir + QStringLiteral("/bus.log"), QIODevice::Append);
    // With --nofork the daemon stays our direct child, so state() and terminate() act on the bus
    // itself.
    m_bus->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                                 QStringLiteral("--nopidfile"), QStringLiteral("--nosyslog"),
                                                 QStringLiteral("--print-address")});
    // The address is printed once the bus listens.
    if (!m_bus->waitForStarted(kStartTimeoutMs)
        || !waitFor([&] { return readFile(addressFile).contains('\n'); }, m_bus.get(), kStartTimeoutMs)) {
        qWarning() << "ZeroconfTestNet: dbus-daemon did not start:" << log();
        stop(m_bus.get());
        return false;
    }
    return true;
}

bool ZeroconfTestNet::startAvahi()
{
    if (isAvahiRunning())
        return true;
    if (!isBusRunning()) {
        qWarning() << "ZeroconfTestNet: avahi-daemon needs the bus";
        return false;
    }
    // The rate limit allows 1000 packets per 1000000 microseconds, so a test that publishes in
    // quick succession is not held back. The domain must stay "local" to agree with hostName().
    QByteArray config = "[server]\n"
                        "host-name=" + m_options.hostName.toUtf8() + "\n"
                        "domain-name=local\n"
                        "use-ipv4=yes\n"
                        "use-ipv6=" + QByteArray(m_options.ipv6 ? "yes" : "no") + "\n"
                        "allow-interfaces=" + m_options.interfaces.join(QLatin1Char(',')).toUtf8() + "\n"
                        "enable-dbus=yes\n"
                        "ratelimit-interval-usec=1000000\n"
                        "ratelimit-burst=1000\n"
                        "[wide-area]\n"
                        "enable-wide-area=no\n"
                        "[publish]\n"
                        "publish-hinfo=no\n"
                        "publish-workstation=no\n"
                        "[reflector]\n"
                        "enable-reflector=no\n";
    QDir().mkpath(m_configDir);
    const QString configFile = m_configDir + QStringLiteral("/avahi-daemon.conf");
    const QString logFile = m_configDir + QStringLiteral("/avahi.log");
    writeFile(configFile, config);
    QFile::remove(logFile);
    m_avahi = std::make_unique<QProcess>();
    // Both output streams go to the one log file, so the startup message is found whichever stream
    // carries it.
    m_avahi->setProcessChannelMode(QProcess::MergedChannels);
    m_avahi->setStandardOutputFile(logFile);
    m_avahi->start(QStringLiteral("avahi-daemon"), {QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"),
                                                    QStringLiteral("--no-rlimits"), QStringLiteral("--no-proc-title"),
                                                    QStringLiteral("-f"), configFile});
    // Readiness rests on the daemon's exact message text; other wording would end in a time-out.
    if (!m_avahi->waitForStarted(kStartTimeoutMs)
        || !waitFor([&] { return readFile(logFile).contains("Server startup complete"); }, m_avahi.get(), kStartTimeoutMs)) {
        qWarning() << "ZeroconfTestNet: avahi-daemon did not start:" << log();
        stop(m_avahi.get());
        return false;
    }
    return true;
}

void ZeroconfTestNet::stopAvahi()
{
    if (m_avahi)
        stop(m_avahi.get());
}

void ZeroconfTestNet::stopBus()
{
    if (m_bus)
        stop(m_bus.get());
}

// Asks politely first and kills after 5 seconds, so it can block for about 10 seconds in all. The
// process must not be null, and the object stays with the caller.
void ZeroconfTestNet::stop(QProcess *process)
{
    if (process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(5000)) {
        process->kill();
        process->waitForFinished(5000);
    }
}

bool ZeroconfTestNet::isBusRunning() const
{
    return m_bus && m_bus->state() == QProcess::Running;
}

bool ZeroconfTestNet::isAvahiRunning() const
{
    return m_avahi && m_avahi->state() == QProcess::Running;
}

// Put together from the options, not asked from the daemon.
QString ZeroconfTestNet::hostName() const
{
    return m_options.hostName + QStringLiteral(".local");
}

// Empty for a link that startLinks() did not create; the extra peer of an unpaired link can be
// looked up too.
QString ZeroconfTestNet::ipv4Address(const QString &interface) const
{
    return m_addresses.value(interface);
}

bool ZeroconfTestNet::publish(const QString &name, quint16 port, const QStringList &txt, const QString &type)
{
    if (m_publishers.contains(name)) {
        qWarning() << "ZeroconfTestNet: already publishing" << name;
        return false;
    }
    QDir().mkpath(m_configDir);
    // The counter rises with each attempt, so publishing a name again gets a fresh log and can't
    // match the success line of an earlier run.
    const QString logFile = m_configDir + QStringLiteral("/publish-%1.log").arg(++m_publishCount);
    auto *process = new QProcess;
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(logFile);
    // --no-fail: the publisher waits for the daemon and publishes again
    // after it restarted.
    process->start(QStringLiteral("avahi-publish-service"),
                   QStringList{QStringLiteral("--no-fail"), name, type, QString::number(port)} + txt);
    // The map owns the process from here on. It is entered before the wait so that unpublish() can
    // clean up after a failure.
    m_publishers.insert(name, process);
    // The closing quote matters: if the service were renamed to "foo #2", the line would not match
    // for "foo" and publish() would fail.
    const QByteArray established = "Established under name '" + name.toUtf8() + "'";
    if (!process->waitForStarted(kStartTimeoutMs)
        || !waitFor([&] { return readFile(logFile).contains(established); }, process, kStartTimeoutMs)) {
        qWarning() << "ZeroconfTestNet: could not publish" << name << ":" << readFile(logFile);
        unpublish(name);
        return false;
    }
    return true;
}

bool ZeroconfTestNet::unpublish(const QString &name)
{
    // take() gives null for an unknown name, which makes a second unpublish() a harmless false.
    QProcess *process = m_publishers.take(name);
    if (!process)
        return false;
    stop(process);
    delete process;
    return true;
}

QString ZeroconfTestNet::log() const
{
    QString text;
    // Sorted as text, so publish-10.log comes before publish-2.log. The pattern leaves out the
    // configuration files and bus.address.
    const QStringList files = QDir(m_configDir).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
    for (const QString &file : files)
        text += QStringLiteral("--- %1\n").arg(file) + QString::fromUtf8(readFile(m_configDir + QLatin1Char('/') + file));
    return text;
}

} // namespace zarn::test
