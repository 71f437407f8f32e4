#pragma once

// Decisions about an image description that the writer takes before it
// touches anything, and that depend on nothing but the description, the
// module's product number and the image folder.
//
// A description comes from any server, zeroconf peer or USB stick. Its option
// texts are handed to tools as words, and its file names are read from the
// image folder: a word the tool would take for another input or target, or a
// name that leads out of the folder, would read or write something the
// description does not describe, and the installation would still end as
// completed.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class ImageInfo;
class RawFileInfo;

// The raw files meant for the module with this 8-digit product number: those
// without product ids and those whose ids match it, in their order.
QList<RawFileInfo *> rawFilesForProduct(const QString &fullProductNumber, const QList<RawFileInfo *> &rawFiles);

// Why "dd_options" cannot be handed to dd, or empty. Only the operands that
// shape the copy pass: bs=, ibs=, obs=, count=, skip=, seek=, conv=, iflag=,
// oflag= and status=; "if=" and "of=" would read or write another file.
QString ddOptionsProblem(const QString &options);

// Why "nandwrite_options" cannot be handed to nandwrite, or empty: only its
// own options and their values pass, never a word it would take for the
// device or the input, nor help or version (it would write nothing and
// succeed).
QString nandwriteOptionsProblem(const QString &options);

// Why "mkfs_options" cannot be handed to the mkfs program of this file-system
// type, or empty: never a word the tool would take for the device, no option
// that reads or writes a file of the installer's own system, nor one that
// makes the tool end successfully without making a file system. Types that
// the writer makes no file system for have nothing to check.
QString mkfsOptionsProblem(const QByteArray &fsType, const QString &options);

// One entry of a content's "filelist": source[:destination[:unpack]], an
// empty or absent destination being "/".
struct FileListEntry {
    QString source;
    QString destination;
    bool unpack = false;
};
FileListEntry parseFileListEntry(const QString &entry);

// Every reason to refuse the image before anything is touched, one line
// each: files the installation would read that lie outside the image folder
// or are no regular files (confinedpath::imageFilePath), file-list
// destinations outside the file system being filled, and option texts as
// above. Looks only at what an installation on this product would use.
QStringList descriptionProblems(const ImageInfo &image, const QString &fullProductNumber);
