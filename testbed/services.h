#pragma once

// Background services for the sandbox: long-running helper programs, veth
// links, and a private system bus with avahi for zeroconf. Everything here
// acts only inside the caller's own namespaces (see docs/TESTING.md).

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace zarn::test {

// A program that runs beside the test or the simulator until this object
// goes: stopped with SIGTERM, and SIGKILL when it does not end in time.
class BackgroundProcess
{
public:
    // logPath receives the program's merged output; without one the output
    // is discarded.
    BackgroundProcess(const QString &program, const QStringList &args, const QString &logPath = QString());
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    bool isRunning() const;
    qint64 pid() const;
    // Waits until path exists (a socket, a pid file) while the program runs.
    bool waitForPath(const QString &path, int timeoutMs = 10000);
    void stop(int graceMs = 3000);
    QString description() const;

private:
    QProcess m_process;
};

// A veth pair in the caller's network namespace, both ends up, each with an
// IPv4 address in CIDR form ("192.168.77.2/24"); an empty address leaves
// that end without one. The kernel here has no dummy links: a veth end is
// how a namespace gets an "eth0" with a carrier.
bool addVethPair(const QString &name, const QString &address, const QString &peer, const QString &peerAddress);

// A system D-Bus and an avahi-daemon in the caller's private /run and
// network namespace. avahi ignores loopback, so it needs interfaces with
// addresses (addVethPair).
class ZeroconfDaemons
{
public:
    ZeroconfDaemons() = default;
    ~ZeroconfDaemons();

    // Starts both; false (with the reason in error()) when a program is
    // missing or does not come up. logDir receives their logs.
    bool start(const QString &hostName, const QStringList &interfaces, const QString &logDir);
    QString error() const { return m_error; }

    // The two halves of start(), for tests of a daemon that comes after its
    // clients or goes away under them: the bus alone, then avahi (again
    // after stopAvahi()). With ipv6 avahi also uses the interfaces'
    // link-local IPv6 addresses, so each service is seen once per interface
    // and address family.
    bool startBus(const QString &logDir);
    bool startAvahi(const QString &hostName, const QStringList &interfaces, bool ipv6 = false);
    void stopAvahi();
    bool isAvahiRunning() const;

    // Announces a service ("_zarn._tcp") on the host name given (which
    // publishAddress makes resolvable), with "key=value" TXT records, for as
    // long as the returned process runs.
    std::unique_ptr<BackgroundProcess> publishService(const QString &name, const QString &type, int port,
                                                      const QStringList &txt, const QString &host = QString());
    // Announces an address record for a host name ("lab.local").
    std::unique_ptr<BackgroundProcess> publishAddress(const QString &host, const QString &address);

    void stop();

private:
    std::unique_ptr<BackgroundProcess> m_bus;
    std::unique_ptr<BackgroundProcess> m_avahi;
    QString m_logDir;
    QString m_error;
};

} // namespace zarn::test
