#pragma once

#include "processrunner.h"

#include <QByteArray>
#include <QString>

#include <functional>

// The write pipeline machinery shared by every content writer: one shell
// command line (source | decompress-and-count | writer) run with pipefail,
// while a pool task reads the byte counts that "pv -n -b" writes into the
// progress FIFO.

// Where "pv" reports (its standard error is redirected there) and where the
// optional checksum stage tees the data.
#define ZARN_PROGRESS_FIFO "/var/volatile/pvpipe"
#define ZARN_CHECKSUM_FIFO "/var/volatile/md5sumpipe"

// The shell that runs pipelines. It must honour "-o pipefail" (dash, the
// system's /bin/sh, rejects it), or a failing source or decompressor would
// go unnoticed behind a succeeding last stage.
#define ZARN_PIPELINE_SHELL "/bin/bash"

// Reads "pv -n" lines from fd until end of file; each line that reads as a
// base-10 number is passed to onCount. Returns the last such number, or -1
// when there was none.
qint64 readProgressLines(int fd, const std::function<void(qint64)> &onCount);

struct PipelineResult {
    // The FIFO could not be prepared; the shell was not started.
    QString setupError;
    ProcessResult shell;
    qint64 elapsedMs = 0;

    bool succeeded() const { return setupError.isEmpty() && shell.succeeded(); }
    // What explains a failure to the user: the stages' standard error, and
    // why the shell itself did not run or end normally.
    QByteArray failureOutput() const;
};

// Runs commandLine under "bash -o pipefail -c" in workingDirectory (empty:
// the caller's). reader is started on the global thread pool with the read
// end of progressFifo (blocking) and must read it to end of file.
//
// The reader never outlives the call: the FIFO is opened for reading before
// the shell starts, together with a write end of our own, so "pv" never
// blocks in its open and the reader never blocks in one either; once the
// shell has ended that write end is closed, so the reader sees end of file
// whatever the pipeline did (also when "pv" never ran), and the call joins
// it on every path.
PipelineResult runWritePipeline(const QString &commandLine, const QString &workingDirectory,
                                const QString &progressFifo, const std::function<void(int)> &reader);
