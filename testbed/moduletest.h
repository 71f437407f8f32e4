#pragma once

// Helpers shared by the module tests.

#include <QByteArray>
#include <QtGlobal>

// The 8-byte hardware payload of a configuration block: version major,
// minor, assembly and product id, each 16 bits little-endian.
inline QByteArray hardwareRecord(quint16 major, quint16 minor, quint16 assembly, quint16 productId)
{
    QByteArray r;
    for (quint16 w : {major, minor, assembly, productId}) {
        r.append(char(w & 0xFF));
        r.append(char(w >> 8));
    }
    return r;
}
