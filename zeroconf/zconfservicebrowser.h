#pragma once

#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

// A DNS-SD service as the browser last resolved it.
struct ZConfServiceEntry {
    // Address of the service's host as text ("192.168.1.20", or an IPv6
    // address with its interface as scope when link-local). Empty when the
    // look-up gave no address; the host name is then the way to reach it.
    QString ip;
    // Host name the service announced, e.g. "labserver.local".
    QString host;
    quint16 port = 0;
    // TXT records, key to value. A record "key" without "=" and a record
    // "key=" both give an empty value.
    QMap<QString, QString> txt;
};

// Browses the local network for one DNS-SD service type through the avahi
// daemon (over KDE's DNS-SD library) and reports services by name.
//
// A service can be seen many times: once per network interface and address
// family it is announced on. The browser reports each name once:
// serviceEntryAdded when the first of them is resolved (host name, port and
// TXT records known, and the host's address looked up), serviceEntryRemoved
// when the last of them is gone. A name is always reported removed before
// it can be reported added again.
//
// Without a D-Bus system bus nothing is browsed, with one log line. When the
// avahi daemon is not running, the browser says so and starts browsing once
// the daemon appears; when the daemon goes away, every service is reported
// removed, and browsing starts again when it comes back.
//
// Lives in the thread that created it; its signals come from that thread.
class ZConfServiceBrowser : public QObject
{
    Q_OBJECT
public:
    // Address family of the address that serviceEntry gives. Services are
    // browsed on both families whatever is chosen: the DNS-SD library does
    // not tell on which family it saw an announcement.
    enum Protocol {
        IPv4 = 0,
        IPv6 = 1,
        // Either family, whichever the daemon has first.
        AnyProtocol = 2,
    };
    Q_ENUM(Protocol)

    explicit ZConfServiceBrowser(QObject *parent = nullptr);
    ~ZConfServiceBrowser() override;

    // Starts browsing for the service type, e.g. "_zarn._tcp". Only the
    // first call has an effect.
    void browse(const QString &serviceType, Protocol protocol = AnyProtocol);

    // The entry of a service that was reported added and not yet removed;
    // an empty entry (no address, no host name, port 0) for any other name.
    // Answers from what the browser already holds: it never waits, runs no
    // event loop and makes no D-Bus call, so it may be called from any
    // thread, also while the caller holds a lock.
    ZConfServiceEntry serviceEntry(const QString &name) const;

signals:
    void serviceEntryAdded(QString name);
    void serviceEntryRemoved(QString name);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
