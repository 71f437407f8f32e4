#pragma once

// What a content's "filesystem_type" means, one row per kind: what its data
// becomes on a block device or partition, on a raw NAND (MTD) device and in
// a UBI volume; for a file system, the program that makes it with its label
// option and limit, how the new file system is mounted, what its files keep
// as they go in, and which "mkfs_options" a description may hand to the
// program. The checks before an installation and every writer ask here; the
// names themselves are spelled once, in filesystemtypes.h, which the
// description model's own defaults use as well.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct OptionGrammar;

struct ContentKind {
    // What a content of the kind carries.
    enum class Data {
        // Its raw files: "dd" on a block device, "nandwrite" on an MTD
        // device, "ubiupdatevol" in a UBI volume (the first file only).
        RawFiles,
        // A partition clone image ("filename") restored onto a block device.
        PartitionClone,
        // Nothing: the space is left as it is.
        Unformatted,
        // A new file system, filled from "filename" and "filelist"; kinds
        // that name no program are refused where a file system is made.
        FileSystem,
    };
    // Where the writer makes a file system of the kind; elsewhere a content
    // of it writes nothing (in a UBI volume, on an MTD device) or is refused
    // (on a block device).
    enum Place { Nowhere = 0, BlockDevice = 1, UbiVolume = 2 };

    // The "filesystem_type" texts of the row, as the description model
    // gives them (lower case, and FileSystemType::FatCapitals).
    QList<QByteArray> names;
    // The row names a family: every type that begins with its name.
    bool family = false;
    Data data = Data::FileSystem;
    int madeOn = Nowhere;

    // The program that makes the file system: its arguments before the
    // label, the label option (none: no label is given) and whether it is
    // given also for an empty label, its arguments after the label; the
    // description's options and the device follow.
    QString mkfsProgram;
    QStringList mkfsArgsBeforeLabel;
    QString labelOption;
    bool labelEvenWhenEmpty = false;
    QStringList mkfsArgsAfterLabel;
    // A longer label is dropped: the program would refuse it.
    int labelLimit = 15;

    // Mounting the new file system to fill it: the program, and a type
    // given as "-t" when not empty.
    QString mountProgram;
    QString mountType;
    // What the files keep as they go in: extended attributes and numeric
    // owners (else they belong to the extracting user), access-control
    // lists (then the file system is mounted with "-o acl").
    bool xattrs = false;
    bool acl = false;

    // What "mkfs_options" may hold; null where no program ever gets them.
    const OptionGrammar *mkfsOptions = nullptr;

    bool isFileSystemMadeOn(Place place) const { return data == Data::FileSystem && (madeOn & place) != 0; }
    // The arguments of mkfsProgram for a new file system on device.
    QStringList mkfsArguments(const QString &label, const QStringList &options, const QString &device) const;
    // The arguments of mountProgram that mount device at mountPoint.
    QStringList mountArguments(const QString &device, const QString &mountPoint) const;
};

// The row of a "filesystem_type"; a type that no row names (such as
// "swap") is a file system the writer cannot make.
const ContentKind &contentKind(const QByteArray &filesystemType);
// Every row, the one for types no row names last.
const QList<ContentKind> &contentKinds();
