#pragma once

// Tests of the real main window on a simulated module (simulatedmodule.h):
// a test main() inside the sandbox and the window's USB gadget over the
// module's gadget library, the window's private members (and its feed
// loader's), and its children by name. Header only: include it from tests that link zarn_app, and
// zarn_apptestsupport. Boxes and dialogs are answered with ModalAnswer
// (modalanswer.h).

#include "fakegadgetlibrary.h"
#include "feedloaderaccess.h"
#include "imagemapkeys.h"
#include "mainwindow.h"
#include "modalanswer.h"
#include "resources.h"
#include "sandbox.h"
#include "simulatedmodule.h"
#include "usbgadget.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMutexLocker>
#include <QTest>
#include <QTimer>

#include <memory>

class ConfigBlock;
class MediaPollThread;
class ModuleInformation;
class ProgressSlideshowDialog;
class QProgressDialog;
class QThread;
class ZConfServiceBrowser;

// main() of a window test inside the sandbox. As in the installer, the
// application does not quit when its last window closes (the exit dialog
// closes the window before it ends the event loop with its own code).
#define ZARN_SANDBOX_WINDOW_TEST_MAIN(TestObject)           \
    int main(int argc, char **argv)                         \
    {                                                       \
        zarn::test::enterSandbox(argc, argv);               \
        QApplication app(argc, argv);                       \
        QApplication::setQuitOnLastWindowClosed(false);     \
        zarn::initResources();                              \
        zarn::test::Sandbox::instance();                    \
        TestObject tc;                                      \
        QTEST_SET_MAIN_SOURCE_PATH                          \
        return QTest::qExec(&tc, argc, argv);               \
    }

// The window's private members, for the tests (a friend of MainWindow).
struct MainWindowTestAccess {
    static ImageList *imageList(MainWindow &w) { return w.imageList; }
    static std::atomic<int> &status(MainWindow &w) { return w.status; }
    static std::atomic<bool> &acceptAllLicenses(MainWindow &w) { return w.acceptAllLicenses; }
    static FlashGuard &flashGuard(MainWindow &w) { return w.m_flashGuard; }
    static std::function<UsbGadget *()> &usbGadgetFactory() { return MainWindow::m_usbGadgetFactory; }
    static ConfigBlock *configBlock(MainWindow &w) { return w.configBlock; }
    static ModuleInformation *moduleInfo(MainWindow &w) { return w.moduleInfo; }
    static MediaPollThread *mediaPoller(MainWindow &w) { return w.mediaPoller; }
    static UsbGadget *usbGadget(MainWindow &w) { return w.usbGadget; }
    static ZConfServiceBrowser *browser(MainWindow &w) { return w.zeroconfBrowser; }
    static QString pid8(MainWindow &w) { return w.pid8; }
    static int flashSizeMb(MainWindow &w) { return w.flashSizeMb; }
    static int requiredMb(MainWindow &w) { return w.requiredMb; }

    static ProgressSlideshowDialog *slideshow(MainWindow &w) { return w.slideshowDialog; }
    static QProgressDialog *progressDialog(MainWindow &w) { return w.progressDialog; }
    static QThread *eraseThread(MainWindow &w) { return w.m_eraseThread; }

    static QTimer &pollTimer(MainWindow &w) { return w.networkPollTimer; }
    static bool networkUp(MainWindow &w) { return w.networkUp; }
    static bool rndisUp(MainWindow &w) { return w.rndisUp; }
    // The feed list, its loads and reloads, and the image server's look-up
    // (feedloaderaccess.h reaches the loader's own state).
    static FeedLoader &feedLoader(MainWindow &w) { return *w.m_feedLoader; }
};
using Access = MainWindowTestAccess;

namespace zarn::test {

// Every MainWindow initialised from now on builds its USB gadget over the
// module's gadget library (the real one needs the kernel's configfs).
inline void useSimulatedGadget(const SimulatedModule &module)
{
    std::shared_ptr<FakeGadgetLibrary::World> world = module.gadgetWorld;
    Access::usbGadgetFactory() = [world] { return new UsbGadget(std::make_unique<FakeGadgetLibrary>(world)); };
}

// The window on the module, not yet initialised: initialize() runs the
// start-up with its boxes, which a test may want to answer.
inline std::unique_ptr<MainWindow> makeWindow(const SimulatedModule &module, bool autoinstall = false)
{
    useSimulatedGadget(module);
    return std::make_unique<MainWindow>(nullptr, autoinstall, nullptr);
}

// A child of the window by object name; the test ends when there is none.
template<typename T = QWidget>
T *child(QWidget &window, const char *name)
{
    T *c = window.findChild<T *>(QString::fromLatin1(name));
    if (!c)
        qFatal("no child %s", name);
    return c;
}

inline QAction *action(QWidget &window, const char *name)
{
    return child<QAction>(window, name);
}

inline QString labelText(QWidget &window, const char *name)
{
    return child<QLabel>(window, name)->text();
}

// The names of the catalogue's images from one source, in its order.
inline QStringList imageNames(MainWindow &w, ImageSource source)
{
    QStringList names;
    ImageList *catalogue = Access::imageList(w);
    QMutexLocker lock(&catalogue->mutex);
    for (const QVariantMap &image : qAsConst(catalogue->images))
        if (image.value(ImageKey::Source).toInt() == source)
            names << image.value(ImageKey::Name).toString();
    return names;
}

} // namespace zarn::test
