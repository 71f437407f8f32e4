/*
 * Builds the display strings for image entries and for flash space from plain values, touching no
 * widget and keeping no state, so each result depends on the arguments and the translation in
 * force.
 */
#include "imagelisttexts.h"

#include "imagemapkeys.h"

#include <QCoreApplication>

QString imageInfoLine(const QVariantMap &image)
{
    QString line;
    // A missing key reads as false and so counts as not supported. Only the first failing test
    // adds its note.
    if (!image.value(ImageKey::SupportedImage).toBool())
        line += QStringLiteral(" [") + QCoreApplication::translate("MainWindow", "image not compatible with this module") + QStringLiteral("] ");
    else if (!image.value(ImageKey::SupportedConfigFormat).toBool())
        line += QStringLiteral(" [") + QCoreApplication::translate("MainWindow", "Update Flashcraft to a newer version before installing this image")
            + QStringLiteral("] ");

    const QString version = image.value(ImageKey::Version).toString();
    line += (version.isEmpty() ? QStringLiteral("Unknown version") : version) + QLatin1Char(' ');

    const QString releaseDate = image.value(ImageKey::ReleaseDate).toString();
    // The line end comes with the date only: version 1.2 dated 2020-01-01 gives "1.2 (2020-01-01)"
    // and a line end, without a date just "1.2 ".
    if (!releaseDate.isEmpty())
        line += QLatin1Char('(') + releaseDate + QStringLiteral(")\n");
    return line;
}

QString imageToolTip(const QString &name, const QString &infoLine, const QString &description,
                     const QString &location)
{
    return QStringLiteral("<nobr>") + name.toHtmlEscaped() + QStringLiteral("</nobr>") + QStringLiteral("<br>")
        + infoLine.toHtmlEscaped() + QStringLiteral("<br>") + description.toHtmlEscaped() + QStringLiteral("<br>")
        + location.toHtmlEscaped();
}

SpaceInfo spaceInfo(int requiredMb, int flashSizeMb, bool hasCurrentItem, bool massStorageEnabled)
{
    SpaceInfo info;
    // arg() fills the lowest-numbered marker present, so a lone %2 takes the number.
    info.requiredText = requiredMb != 0 ? QStringLiteral("%2 MB").arg(requiredMb) : QCoreApplication::translate("MainWindow", "Unknown");
    info.availableText = QStringLiteral("%2 MB").arg(flashSizeMb);
    // An unknown size is 0 and passes this test; 2000 against 1800 does not fit, 1800 against 1800
    // does.
    info.doesNotFit = requiredMb > flashSizeMb;
    info.installEnabled = !info.doesNotFit && hasCurrentItem && !massStorageEnabled;
    return info;
}
