#pragma once

// The texts of write-pipeline stages (defined in
// multiimagewritethread_pipeline.cpp). Every value in them is a quoted shell
// word; option texts become separate quoted words.

#include <QString>

// The source stage: the download of baseUrl + file for an image on a server,
// else the file read from the image folder (the pipeline's working
// directory).
QString sourceCommand(const QString &baseUrl, const QString &file);
// The decompress-and-count stage for a file name's ending, ending with "pv"
// reporting into the progress FIFO; checksum puts the tee into the checksum
// FIFO in front.
QString getUncompressCommand(const QString &file, bool checksum);
// Source and decompress-and-count stages together; for a local file the
// first of them reads the file itself (no "cat" stage).
QString inputStages(const QString &baseUrl, const QString &file, bool checksum);
// The "dd" stage of a raw file: large blocks, a flush of the target at the
// end, the description's options as separate quoted words after ours.
// absoluteOffset < 0 never reaches here (resolved or refused).
QString rawDdWriterStage(const QString &device, qint64 absoluteOffset, const QString &ddOptions);
// dd_options that, together with an offset, the raw writer refuses.
bool ddOptionsConflictWithOffset(const QString &ddOptions);
