/*
 * Picks the address entry that makes a network link count as up, and formats an entry for display.
 */
#include "linkaddress.h"

#include <QHostAddress>

int usableIPv4Entry(const QList<QNetworkAddressEntry> &entries)
{
    for (int i = 0; i < entries.size(); ++i) {
        const QHostAddress ip = entries.at(i).ip();
        if (ip == QHostAddress(QHostAddress::LocalHost) || ip == QHostAddress(QHostAddress::LocalHostIPv6))
            continue;
        if (!ip.scopeId().isEmpty() || ip.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        return i;
    }
    return -1;
}

QString linkAddressText(const QNetworkAddressEntry &entry)
{
    // Each arg() fills the lowest-numbered marker left, so %2 takes the address and %3 the prefix
    // length.
    return QStringLiteral("%2/%3").arg(entry.ip().toString()).arg(entry.prefixLength());
}
