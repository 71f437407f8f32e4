#pragma once

#include <QString>

class QWidget;

namespace zarn::test {

// Saves what the widget shows (QWidget::grab) as
// $ZARN_BINARY_DIR/screenshots/<name>.png, for a person to look at. Returns
// the file's path, empty when it could not be written.
QString saveScreenshot(QWidget *widget, const QString &name);

} // namespace zarn::test
