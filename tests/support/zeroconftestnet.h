#pragma once

// A private zeroconf network for tests: veth links with addresses, a system
// bus (dbus-daemon on "/run/dbus/system_bus_socket") and an avahi-daemon with
// a private configuration, all in the test's own network and mount
// namespaces, plus services published with avahi-publish-service.
//
// Use it inside the sandbox (ZARN_SANDBOX_TEST_MAIN) or in any other private
// network namespace with a private /run: it refuses to start a bus when a
// system bus socket already exists, and outside the sandbox it refuses to
// start at all when the namespace has links other than "lo" and its own. Sandbox::reset() replaces /run: start the network
// after it, and do not reset while the network runs.
//
// Every process it starts ends with the object (or with stopAvahi(),
// stopBus(), unpublish()); links it created are deleted.

#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace zarn::test {

class ZeroconfTestNet
{
public:
    struct Options {
        // avahi's "host-name=": services are announced on <hostName>.local.
        QString hostName = QStringLiteral("zarnpeer");
        // The interfaces avahi uses ("allow-interfaces="). Names that do not
        // exist are created as veth pairs, taken two at a time: the two ends
        // of a pair are both used, so the default gives avahi two interfaces
        // on one link and every service is seen on both. A last odd name gets
        // a peer of its own, named name + "p", that avahi does not use.
        // Pair k gets 10.77.k.1/24 and 10.77.k.2/24. Interfaces that exist
        // already are used as they are and left alone.
        QStringList interfaces = {QStringLiteral("zc0"), QStringLiteral("zc1")};
        // IPv6 on or off in avahi; with it on every service is seen once per
        // interface and family.
        bool ipv6 = true;
    };

    ZeroconfTestNet();
    explicit ZeroconfTestNet(const Options &options);
    ~ZeroconfTestNet();
    ZeroconfTestNet(const ZeroconfTestNet &) = delete;
    ZeroconfTestNet &operator=(const ZeroconfTestNet &) = delete;

    // startLinks(), startBus() and startAvahi() in turn.
    bool start();
    // Creates the missing interfaces, with addresses, up and multicast on.
    bool startLinks();
    // dbus-daemon as the system bus; true once it listens.
    bool startBus();
    // avahi-daemon; true once it has announced its host name (about 1 s).
    bool startAvahi();
    // SIGTERM, and waits for the end (at most 5 s, then SIGKILL).
    void stopAvahi();
    void stopBus();

    bool isBusRunning() const;
    bool isAvahiRunning() const;
    // "<hostName>.local"
    QString hostName() const;
    QStringList interfaces() const { return m_options.interfaces; }
    // The IPv4 address given to an interface this object created, e.g.
    // "10.77.0.1"; empty for others.
    QString ipv4Address(const QString &interface) const;

    // Publishes a service with avahi-publish-service; true once avahi has
    // established it under exactly that name (at most 10 s). txt holds the
    // TXT records as given on the command line ("path=/x", "https", "k=").
    // The publisher survives a restart of avahi and publishes again.
    bool publish(const QString &name, quint16 port, const QStringList &txt,
                 const QString &type = QStringLiteral("_zarn._tcp"));
    // Ends the publisher of that name and waits for it to end; avahi
    // withdraws the service (a browser hears it about 1 s later).
    bool unpublish(const QString &name);
    QStringList publishedNames() const { return m_publishers.keys(); }

    // What the daemons and publishers printed, for failure messages.
    QString log() const;

private:
    bool mayStart(QString *why) const;
    static void stop(QProcess *process);

    Options m_options;
    QString m_configDir;
    QStringList m_createdLinks;
    QMap<QString, QString> m_addresses;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_avahi;
    QMap<QString, QProcess *> m_publishers;
    int m_publishCount = 0;
};

} // namespace zarn::test
