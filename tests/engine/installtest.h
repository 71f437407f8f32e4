#pragma once

// Running a whole installation in a test: the writer thread with every
// signal recorded.

#include "enginetest.h"
#include "multiimagewritethread.h"

namespace enginetest {

inline void recordWriter(MultiImageWriteThread *t, SignalLog *log)
{
    // Direct connections: the record keeps the order in which the writer
    // and its progress task emitted.
    QObject::connect(t, &MultiImageWriteThread::error, [log](const QString &m) { log->add(QStringLiteral("error"), m); });
    QObject::connect(t, &MultiImageWriteThread::statusUpdate,
                     [log](const QString &m) { log->add(QStringLiteral("status"), m); });
    QObject::connect(t, &MultiImageWriteThread::parsedImagesize,
                     [log](qlonglong v) { log->add(QStringLiteral("size"), QString(), v); });
    QObject::connect(t, &MultiImageWriteThread::imageProgress,
                     [log](qlonglong v) { log->add(QStringLiteral("progress"), QString(), v); });
    QObject::connect(t, &MultiImageWriteThread::completed, [log] { log->add(QStringLiteral("completed")); });
}

// Starts the writer and waits for its thread to end.
inline bool runWriter(MultiImageWriteThread *t, SignalLog *log, unsigned long timeoutMs = 120000)
{
    recordWriter(t, log);
    t->start();
    return t->wait(timeoutMs);
}

} // namespace enginetest
