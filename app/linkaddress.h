#pragma once

#include <QList>
#include <QNetworkAddressEntry>
#include <QString>

// The address that makes a network link count as up: the first entry, in
// the order the interface lists them, that is IPv4, not the loopback
// address and has no scope. -1 when there is none.
int usableIPv4Entry(const QList<QNetworkAddressEntry> &entries);

// "10.1.2.3/24": the address and its prefix length, as the window shows it.
QString linkAddressText(const QNetworkAddressEntry &entry);
