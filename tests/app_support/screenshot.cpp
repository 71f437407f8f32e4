/*
 * Writes pictures as PNG files into one directory; the widget overload grabs the pixels and hands
 * them to the pixmap overload.
 */
#include "screenshot.h"

#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace zarn::test {

QString saveScreenshot(QWidget *widget, const QString &name)
{
    return saveScreenshot(widget->grab(), name);
}

QString saveScreenshot(const QPixmap &picture, const QString &name)
{
    QString root = qEnvironmentVariable("ZARN_BINARY_DIR");
    if (root.isEmpty())
        root = QDir::currentPath();
    const QString dir = root + QStringLiteral("/screenshots");
    // The result can go unchecked: without the directory, save() fails and the path returned is
    // empty.
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    return picture.save(path, "PNG") ? path : QString();
}

} // namespace zarn::test
