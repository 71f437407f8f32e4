#pragma once

// Helpers shared by the engine's tests: a thread-safe record of the signals
// a worker emits (in emission order, from whatever thread), and device
// reads; files and random data come from the test bed (testhelpers.h).

#include "testhelpers.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace enginetest {

struct Event {
    QString kind;     // "error", "status", "size", "progress", "completed", "finished"
    QString text;     // error and status texts
    qint64 value = 0; // size and progress values
};

// The data as the compressor tool ("gzip", "xz", "zstd"...) writes it.
inline QByteArray compress(const QString &tool, const QByteArray &data)
{
    QProcess p;
    p.start(tool, {QStringLiteral("-c")});
    p.waitForStarted();
    p.write(data);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return p.readAllStandardOutput();
}

// A finished record of signals, to be queried.
class EventList
{
public:
    EventList() = default;
    explicit EventList(const QList<Event> &list)
        : m_list(list)
    {
    }
    QList<Event> events() const { return m_list; }
    QList<Event> of(const QString &kind) const
    {
        QList<Event> r;
        for (const Event &e : m_list)
            if (e.kind == kind)
                r << e;
        return r;
    }
    QStringList texts(const QString &kind) const
    {
        QStringList r;
        for (const Event &e : of(kind))
            r << e.text;
        return r;
    }
    QList<qint64> values(const QString &kind) const
    {
        QList<qint64> r;
        for (const Event &e : of(kind))
            r << e.value;
        return r;
    }

private:
    QList<Event> m_list;
};

// The record while signals still arrive, from any thread.
class SignalLog
{
public:
    void add(const QString &kind, const QString &text = QString(), qint64 value = 0)
    {
        QMutexLocker lock(&m_mutex);
        m_events.append({kind, text, value});
    }
    QList<Event> events() const
    {
        QMutexLocker lock(&m_mutex);
        return m_events;
    }
    EventList snapshot() const { return EventList(events()); }
    QList<Event> of(const QString &kind) const { return snapshot().of(kind); }
    QStringList texts(const QString &kind) const { return snapshot().texts(kind); }
    QList<qint64> values(const QString &kind) const { return snapshot().values(kind); }

private:
    mutable QMutex m_mutex;
    QList<Event> m_events;
};

using zarn::test::randomBytes;
using zarn::test::writeFile;

inline bool writeJson(const QString &path, const QVariantMap &map)
{
    return writeFile(path, QJsonDocument::fromVariant(map).toJson());
}

// Reads a device (or file) with POSIX calls; QFile cannot be trusted with
// device nodes.
inline QByteArray readDevice(const QString &path, qint64 size)
{
    return zarn::test::readAt(path, 0, int(size));
}

// Byte offset of the first difference, -1 when equal.
inline qint64 firstDifference(const QByteArray &a, const QByteArray &b)
{
    const int n = qMin(a.size(), b.size());
    for (int i = 0; i < n; ++i)
        if (a.at(i) != b.at(i))
            return i;
    return a.size() == b.size() ? -1 : n;
}

} // namespace enginetest
