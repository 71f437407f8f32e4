#include "windowtest.h"
class T : public QObject { Q_OBJECT };
ZARN_SANDBOX_WINDOW_TEST_MAIN(T)
#include "tst_mainwindow_screenshot.moc"
