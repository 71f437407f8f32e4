#pragma once

#include <QString>

class QPixmap;
class QWidget;

namespace zarn::test {

// Saves what the widget shows (QWidget::grab) as
// $ZARN_BINARY_DIR/screenshots/<name>.png, for a person to look at. Returns
// the file's path, empty when it could not be written.
QString saveScreenshot(QWidget *widget, const QString &name);
// The same for a picture the test has put together.
QString saveScreenshot(const QPixmap &picture, const QString &name);

} // namespace zarn::test
