#include "longpresshandler.h"
#include "mainwindow.h"
#include "resources.h"
#include "rightbuttonfilter.h"
#include "shutdown.h"
#include "startupswitches.h"

#include <QApplication>
#include <QFile>
#include <QIcon>

#include <memory>

int main(int argc, char **argv)
{
    auto app = std::make_unique<QApplication>(argc, argv);
    zarn::initResources();
    // Only the exit codes chosen on purpose end the installer (and so power
    // the module off): a window that closes must not.
    QApplication::setQuitOnLastWindowClosed(false);

    auto rightButtonFilter = std::make_unique<RightButtonFilter>(nullptr);
    auto longPressHandler = std::make_unique<LongPressHandler>(nullptr);

    const StartupSwitches switches = parseStartupSwitches(QApplication::arguments().mid(1));

    // The filter installed last runs first.
    app->installEventFilter(rightButtonFilter.get());
    app->installEventFilter(longPressHandler.get());

    QFont font = QApplication::font();
    font.setPointSize(12);
    QApplication::setFont(font);

    const QString iconPath = QStringLiteral(":/icons/kelvane_icon.png");
    if (QFile::exists(iconPath))
        QApplication::setWindowIcon(QIcon(iconPath));

    QCoreApplication::processEvents();

    auto window = std::make_unique<MainWindow>(nullptr, switches.autoinstall, nullptr);
    if (!window->initialize()) {
        shutdownModule(ZARN_RB_POWER_OFF);
        return 0;
    }

    if (switches.fullscreen)
        window->showFullScreen();
    else
        window->showWaiting();

    const int exitCode = QApplication::exec();
    shutdownModule(shutdownCommandForExitCode(exitCode));

    // Only reached when the reboot call failed. The window stops and joins
    // the media poller before anything it reads goes.
    window.reset();
    longPressHandler.reset();
    rightButtonFilter.reset();
    app.reset();
    return 0;
}
