#pragma once

#include <QList>
#include <QNetworkAddressEntry>
#include <QString>
#include <QStringList>

// The interfaces of the links the installer watches: Ethernet (the first of
// these with a usable address) and the USB RNDIS link to a host.
inline const QStringList EthernetInterfaces{QStringLiteral("eth0"), QStringLiteral("eth1")};
inline const QString RndisInterface = QStringLiteral("usb0");

// The address that makes a network link count as up: the first entry, in
// the order the interface lists them, that is IPv4, not the loopback
// address and has no scope. -1 when there is none.
int usableIPv4Entry(const QList<QNetworkAddressEntry> &entries);

// "10.1.2.3/24": the address and its prefix length, as the window shows it.
QString linkAddressText(const QNetworkAddressEntry &entry);
