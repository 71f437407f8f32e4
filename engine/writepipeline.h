#pragma once

#include "processrunner.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// The write pipeline machinery shared by every content writer: one shell
// command line (source | decompress-and-count | writer) run with pipefail,
// while a pool task reads the byte counts that "pv -n -b" writes into the
// progress FIFO.

// The shell that runs pipelines: "/bin/sh" when it takes "-o pipefail",
// else "/bin/bash" when that does, else none (empty). Without pipefail a
// failing source or decompressor would go unnoticed behind a succeeding last
// stage; dash, for one, has no pipefail, while BusyBox ash and bash have.
// Chosen at the first call and kept for the life of the process.
QString pipelineShell();
// The choice itself, made afresh among the candidates (in this order).
QString choosePipelineShell(const QStringList &candidates = {QStringLiteral("/bin/sh"), QStringLiteral("/bin/bash")});
// Forgets the choice, so that the next pipelineShell() makes it again; for
// tests that change the system's shells.
void forgetPipelineShell();

// Reads "pv -n" lines from fd until end of file; each line that reads as a
// base-10 number is passed to onCount. Returns the last such number, or -1
// when there was none.
qint64 readProgressLines(int fd, const std::function<void(qint64)> &onCount);

struct PipelineResult {
    // No shell, the FIFO could not be prepared, or the checksum reader did
    // not start; the shell was not started.
    QString setupError;
    ProcessResult shell;
    // The checksum reader ("md5sum" of the checksum FIFO), when asked for
    // and the shell succeeded.
    ProcessResult checksum;
    qint64 elapsedMs = 0;

    bool succeeded() const { return setupError.isEmpty() && shell.succeeded(); }
    // The user's text for a pipeline that did not succeed: the sentence, why
    // the shell failed (failureText) and the stages' standard error.
    QString failureText(const QString &sentence) const;
};

// Runs commandLine under pipelineShell() with "-o pipefail -c" in
// workingDirectory (empty: the caller's). reader is started on the global
// thread pool with the read end of progressFifo (blocking) and must read it
// to end of file. With a checksumFifo, "md5sum" reads that FIFO beside the
// pipeline (whose checksum stage tees into it) and is waited for after a
// pipeline that succeeded.
//
// The reader never outlives the call: the FIFO is opened for reading before
// the shell starts, together with a write end of our own, so "pv" never
// blocks in its open and the reader never blocks in one either; once the
// shell has ended that write end is closed, so the reader sees end of file
// whatever the pipeline did (also when "pv" never ran), and the call joins
// it on every path.
PipelineResult runWritePipeline(const QString &commandLine, const QString &workingDirectory,
                                const QString &progressFifo, const std::function<void(int)> &reader,
                                const QString &checksumFifo = QString());
