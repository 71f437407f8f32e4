#pragma once

// Paths that an image description names: files of the image, read from its
// folder or fetched from its base URL, and places inside the file system
// being filled. A description comes from any server, peer or medium; a name
// that climbs out of where it belongs would read the installer's own files
// onto the flash or write into the installer's RAM system.

#include <QString>
#include <QStringList>

namespace confinedpath {

// The components of a path inside the file system, "." and ".." applied;
// "", "/" and "dir" or "/dir" alike are read from the file system's root.
// False when ".." would leave the root.
bool components(const QString &path, QStringList *out);

// The one check for a file that an image description names (raw files,
// archives, file lists, partition clones, UBI and WinCE files, scripts, side
// files): a name that is not empty, stays below the folder as text (not
// absolute, no ".." above its start) and does not name the folder itself,
// whether or not the folder exists yet; and, when it exists, whose real path
// (links followed as the system follows them, a missing tail taken as it
// stands) lies inside the folder's real path and is not the folder itself;
// and that, when there is something of that name, is a regular file: a
// device node read as an image file would copy a device onto the flash, a
// FIFO or a directory would hold the installation or fail it half-way. The
// same name then stands for the same place below a base URL. path gets
// folder + "/" + name.
bool imageFilePath(const QString &folder, const QString &name, QString *path = nullptr);

// Why imageFilePath refuses a name, for the message that tells the user.
enum class ImageFileRefusal {
    None,
    Outside,        // empty, the folder itself, or not below it
    NotRegularFile, // below the folder, but a device, FIFO, socket or directory
};
ImageFileRefusal imageFileRefusal(const QString &folder, const QString &name, QString *path = nullptr);

// The path in the installer's tree of a path inside the file system mounted
// at root. Symbolic links met on the way are followed as the module will
// see them once it runs from this file system: absolute targets start at
// root and ".." stops there. Parts that do not exist are taken as they are.
// False only for a loop of links.
bool resolve(const QString &root, const QStringList &components, QString *hostPath);

} // namespace confinedpath
