#pragma once

#include <QString>
#include <QVariantMap>

// Texts of the image list and the space labels below it, apart from the
// widgets that show them.

// The line under an image's name: a compatibility note when the module
// cannot install the image, the version ("Unknown version" when it has
// none) and the release date in parentheses with a line end.
QString imageInfoLine(const QVariantMap &image);

// Rich-text tooltip of an entry. Every part comes from a description that a
// server or a medium supplied, so each is escaped: markup in a name is shown,
// not rendered.
QString imageToolTip(const QString &name, const QString &infoLine, const QString &description,
                     const QString &location);

// What the "Flash Space" labels show and whether Install may be used.
struct SpaceInfo {
    QString requiredText;  // "2000 MB", or "Unknown" when the size is not known
    QString availableText; // "1800 MB"
    bool doesNotFit = false; // shown red and bold; Install stays off
    bool installEnabled = false;
};
SpaceInfo spaceInfo(int requiredMb, int flashSizeMb, bool hasCurrentItem, bool massStorageEnabled);
