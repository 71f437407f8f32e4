#include "zconfservicebrowser.h"

#include "zconfinstancetracker.h"

#include <KDNSSD/RemoteService>
#include <KDNSSD/ServiceBrowser>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDebug>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkInterface>

namespace {

const QString AvahiService = QStringLiteral("org.freedesktop.Avahi");

// The daemon gives up on a host after 5 s; a service whose host has no
// address by then is better reported with its host name alone than late.
const int AddressLookUpTimeoutMs = 2000;

// Avahi's own numbers for "any interface" and the address families.
const int AvahiAnyInterface = -1;
const int AvahiAnyProtocol = -1;
const int AvahiIPv4 = 0;
const int AvahiIPv6 = 1;

int avahiFamily(ZConfServiceBrowser::Protocol protocol)
{
    switch (protocol) {
    case ZConfServiceBrowser::IPv4:
        return AvahiIPv4;
    case ZConfServiceBrowser::IPv6:
        return AvahiIPv6;
    case ZConfServiceBrowser::AnyProtocol:
        break;
    }
    return AvahiAnyProtocol;
}

// A link-local IPv6 address means nothing without the interface it was seen
// on, so it carries that interface as its scope.
QString addressText(const QString &address, int interfaceIndex)
{
    QHostAddress host(address);
    if (host.isNull())
        return QString();
    if (host.protocol() == QAbstractSocket::IPv6Protocol && host.isLinkLocal() && interfaceIndex > 0)
        host.setScopeId(QNetworkInterface::interfaceNameFromIndex(interfaceIndex));
    return host.toString();
}

} // namespace

struct ZConfServiceBrowser::Private {
    explicit Private(ZConfServiceBrowser *browser)
        : q(browser)
    {
    }
    ~Private();

    void ownerChanged(const QString &oldOwner, const QString &newOwner);
    void startBrowser();
    void stopBrowser();
    void instanceAdded(const KDNSSD::RemoteService::Ptr &service);
    void instanceRemoved(const KDNSSD::RemoteService::Ptr &service);
    void instanceResolvedAgain(ZConfInstanceTracker::Instance instance);
    void lookUpAddress(const QString &name, const QString &hostName, quint64 ticket);
    void lookUpFinished(const QString &name, quint64 ticket, const QString &hostName, const QString &address);
    void updateEntry(const QString &name);

    ZConfServiceBrowser *q;
    QString serviceType;
    Protocol protocol = AnyProtocol;
    bool browseCalled = false;

    QDBusServiceWatcher *daemonWatcher = nullptr;
    KDNSSD::ServiceBrowser *browser = nullptr;
    // Every resolved instance of every name, kept alive until it is removed.
    QHash<ZConfInstanceTracker::Instance, KDNSSD::RemoteService::Ptr> instances;
    ZConfInstanceTracker tracker;
    // Result of each reported name's address look-up, with the host name
    // it was made for.
    QHash<QString, QPair<QString, QString>> addresses;

    // What serviceEntry answers from; written in the browser's thread only.
    mutable QMutex entriesMutex;
    QHash<QString, ZConfServiceEntry> entries;

    // Parent of the look-ups in flight: they end with this object.
    QObject lookUps;
};

ZConfServiceBrowser::Private::~Private()
{
    // The library's browser reports removals while it is torn down; nothing
    // of this object may hear them any more.
    if (browser) {
        for (const KDNSSD::RemoteService::Ptr &service : qAsConst(instances))
            QObject::disconnect(service.data(), nullptr, browser, nullptr);
        browser->disconnect();
        delete browser;
    }
}

ZConfServiceBrowser::ZConfServiceBrowser(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this))
{
}

ZConfServiceBrowser::~ZConfServiceBrowser() = default;

void ZConfServiceBrowser::browse(const QString &serviceType, Protocol protocol)
{
    if (d->browseCalled) {
        qDebug() << "Zeroconf: already browsing for" << d->serviceType << "; ignoring the request for" << serviceType;
        return;
    }
    d->browseCalled = true;
    d->serviceType = serviceType;
    d->protocol = protocol;

    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        qDebug() << "Zeroconf: no D-Bus system bus, not browsing for" << serviceType << ":" << bus.lastError().message();
        return;
    }
    // Watch first, then ask: the bus answers in order, so an owner change
    // that overtakes the answer is still seen.
    d->daemonWatcher = new QDBusServiceWatcher(AvahiService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(d->daemonWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &oldOwner, const QString &newOwner) { d->ownerChanged(oldOwner, newOwner); });

    auto *call = new QDBusPendingCallWatcher(bus.interface()->asyncCall(QStringLiteral("NameHasOwner"), AvahiService), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<bool> reply = *w;
        if (reply.isValid() && reply.value())
            d->startBrowser();
        else if (!d->browser)
            qDebug() << "Zeroconf: avahi-daemon is not running; browsing for" << d->serviceType << "starts when it appears";
    });
}

ZConfServiceEntry ZConfServiceBrowser::serviceEntry(const QString &name) const
{
    QMutexLocker lock(&d->entriesMutex);
    return d->entries.value(name);
}

void ZConfServiceBrowser::Private::ownerChanged(const QString &oldOwner, const QString &newOwner)
{
    if (!oldOwner.isEmpty()) {
        qDebug() << "Zeroconf: avahi-daemon went away";
        stopBrowser();
    }
    if (!newOwner.isEmpty())
        startBrowser();
}

void ZConfServiceBrowser::Private::startBrowser()
{
    if (browser)
        return;
    qDebug() << "Zeroconf: browsing for" << serviceType;
    // Resolving before the report is what makes an instance worth counting:
    // the library then reports it with host name, port and TXT records.
    browser = new KDNSSD::ServiceBrowser(serviceType, true);
    QObject::connect(browser, &KDNSSD::ServiceBrowser::serviceAdded, browser,
                     [this](KDNSSD::RemoteService::Ptr service) { instanceAdded(service); });
    QObject::connect(browser, &KDNSSD::ServiceBrowser::serviceRemoved, browser,
                     [this](KDNSSD::RemoteService::Ptr service) { instanceRemoved(service); });
    browser->startBrowse();
}

void ZConfServiceBrowser::Private::stopBrowser()
{
    if (!browser)
        return;
    for (const KDNSSD::RemoteService::Ptr &service : qAsConst(instances))
        QObject::disconnect(service.data(), nullptr, browser, nullptr);
    browser->disconnect();
    // Gone now, not later: tearing down, the library frees its browser at
    // the daemon by object path, and a daemon that has come back meanwhile
    // numbers its paths afresh; a late free would hit the new browser.
    delete browser;
    browser = nullptr;
    instances.clear();
    addresses.clear();
    const QStringList gone = tracker.clear();
    {
        QMutexLocker lock(&entriesMutex);
        entries.clear();
    }
    for (const QString &name : gone)
        emit q->serviceEntryRemoved(name);
}

void ZConfServiceBrowser::Private::instanceAdded(const KDNSSD::RemoteService::Ptr &service)
{
    const QString name = service->serviceName();
    const ZConfInstanceTracker::Instance key = service.data();
    if (tracker.contains(name, key))
        return;
    instances.insert(key, service);
    // A resolved service goes on being watched: a new host name, port or
    // TXT record set arrives as another successful resolve.
    QObject::connect(service.data(), &KDNSSD::RemoteService::resolved, browser, [this, key](bool ok) {
        if (ok)
            instanceResolvedAgain(key);
    });
    if (tracker.instanceAdded(name, key) == ZConfInstanceTracker::Step::StartLookUp)
        lookUpAddress(name, service->hostName(), tracker.ticket(name));
}

void ZConfServiceBrowser::Private::instanceRemoved(const KDNSSD::RemoteService::Ptr &service)
{
    const ZConfInstanceTracker::Instance key = service.data();
    // Instances removed before they were resolved were never counted.
    if (!instances.contains(key))
        return;
    const QString name = service->serviceName();
    QObject::disconnect(service.data(), nullptr, browser, nullptr);
    instances.remove(key);
    if (tracker.instanceRemoved(name, key) == ZConfInstanceTracker::Step::ReportRemoved) {
        addresses.remove(name);
        {
            QMutexLocker lock(&entriesMutex);
            entries.remove(name);
        }
        qDebug() << "Zeroconf: service" << name << "is gone";
        emit q->serviceEntryRemoved(name);
    } else if (tracker.isReported(name)) {
        updateEntry(name);
    }
}

void ZConfServiceBrowser::Private::instanceResolvedAgain(ZConfInstanceTracker::Instance instance)
{
    const KDNSSD::RemoteService::Ptr service = instances.value(instance);
    if (!service)
        return;
    const QString name = service->serviceName();
    if (tracker.isReported(name) && tracker.firstInstance(name) == instance)
        updateEntry(name);
}

void ZConfServiceBrowser::Private::lookUpAddress(const QString &name, const QString &hostName, quint64 ticket)
{
    if (hostName.isEmpty()) {
        lookUpFinished(name, ticket, hostName, QString());
        return;
    }
    // The library's own host name look-up waits for the answer; this one
    // lets the event loop run meanwhile.
    QDBusMessage message = QDBusMessage::createMethodCall(AvahiService, QStringLiteral("/"), QStringLiteral("org.freedesktop.Avahi.Server"),
                                                          QStringLiteral("ResolveHostName"));
    message << AvahiAnyInterface << AvahiAnyProtocol << hostName << avahiFamily(protocol) << 0u;
    auto *call = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(message, AddressLookUpTimeoutMs), &lookUps);
    QObject::connect(call, &QDBusPendingCallWatcher::finished, &lookUps, [this, name, hostName, ticket](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        QString address;
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() >= 5)
            address = addressText(reply.arguments().at(4).toString(), reply.arguments().at(0).toInt());
        else
            qDebug() << "Zeroconf: no address for" << hostName << ":" << reply.errorMessage();
        lookUpFinished(name, ticket, hostName, address);
    });
}

void ZConfServiceBrowser::Private::lookUpFinished(const QString &name, quint64 ticket, const QString &hostName,
                                                  const QString &address)
{
    if (tracker.lookUpFinished(name, ticket) != ZConfInstanceTracker::Step::ReportAdded)
        return;
    addresses.insert(name, qMakePair(hostName, address));
    updateEntry(name);
    qDebug() << "Zeroconf: found service" << name;
    emit q->serviceEntryAdded(name);
}

void ZConfServiceBrowser::Private::updateEntry(const QString &name)
{
    const KDNSSD::RemoteService::Ptr service = instances.value(tracker.firstInstance(name));
    if (!service)
        return;
    ZConfServiceEntry entry;
    entry.host = service->hostName();
    // An address found for another host name than the one announced now
    // would point elsewhere.
    const QPair<QString, QString> lookUp = addresses.value(name);
    if (lookUp.first == entry.host)
        entry.ip = lookUp.second;
    entry.port = service->port();
    const QMap<QString, QByteArray> txt = service->textData();
    for (auto it = txt.cbegin(); it != txt.cend(); ++it)
        entry.txt.insert(it.key(), QString::fromUtf8(it.value()));
    QMutexLocker lock(&entriesMutex);
    entries.insert(name, entry);
}
