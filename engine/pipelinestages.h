#pragma once

// The texts of write-pipeline stages. Every value in them is a quoted shell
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
// Whether getUncompressCommand decompresses the file: then the bytes that
// arrive are not as many as the file holds.
bool isCompressedName(const QString &file);
// "pv" alone, reporting into the progress FIFO: the count stage of a copy,
// which never decompresses.
QString countCommand();
// The options of "tar -x" for files that keep extended attributes and
// numeric owners (else they belong to the extracting user) and
// access-control lists; tar's warnings about time stamps and unknown
// keywords are left out either way.
QString tarExtractOptions(bool xattrs, bool acl);
// Source and decompress-and-count stages together, without checksum; for a
// local file the first of them reads the file itself (no "cat" stage).
QString inputStages(const QString &baseUrl, const QString &file);
// The "dd" stage of a raw file: large blocks, a flush of the target at the
// end, the description's options as separate quoted words after ours.
// absoluteOffset < 0 never reaches here (resolved or refused).
QString rawDdWriterStage(const QString &device, qint64 absoluteOffset, const QString &ddOptions);
// dd_options that, together with an offset, the raw writer refuses.
bool ddOptionsConflictWithOffset(const QString &ddOptions);
