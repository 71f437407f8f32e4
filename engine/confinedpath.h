#pragma once

// Paths that an image description names inside the file system being
// filled. The file system is mounted into the installer's own tree, so a
// name that climbs out of it, or a symbolic link of the new file system that
// points at "/etc", would otherwise write into the installer's RAM system.

#include <QString>
#include <QStringList>

namespace confinedpath {

// The components of a path inside the file system, "." and ".." applied;
// "", "/" and "dir" or "/dir" alike are read from the file system's root.
// False when ".." would leave the root.
bool components(const QString &path, QStringList *out);

// A name relative to the image's folder or base URL that stays below it: not
// absolute, and no ".." above its start.
bool isContainedName(const QString &name);

// The path in the installer's tree of a path inside the file system mounted
// at root. Symbolic links met on the way are followed as the module will
// see them once it runs from this file system: absolute targets start at
// root and ".." stops there. Parts that do not exist are taken as they are.
// False only for a loop of links.
bool resolve(const QString &root, const QStringList &components, QString *hostPath);

} // namespace confinedpath
