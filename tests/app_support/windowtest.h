#pragma once

// Tests of the real main window on a simulated module (simulatedmodule.h):
// a test main() inside the sandbox and the window's USB gadget over the
// module's gadget library. Header only: include it from tests that link
// zarn_app, and zarn_apptestsupport. Boxes and dialogs are
// answered with ModalAnswer (modalanswer.h).

#include "fakegadgetlibrary.h"
#include "mainwindow.h"
#include "modalanswer.h"
#include "resources.h"
#include "sandbox.h"
#include "simulatedmodule.h"
#include "usbgadget.h"

#include <QApplication>
#include <QTest>

#include <memory>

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

namespace zarn::test {

// Every MainWindow initialised from now on builds its USB gadget over the
// module's gadget library (the real one needs the kernel's configfs).
inline void useSimulatedGadget(const SimulatedModule &module)
{
    std::shared_ptr<FakeGadgetLibrary::World> world = module.gadgetWorld;
    MainWindow::usbGadgetFactory = [world] { return new UsbGadget(std::make_unique<FakeGadgetLibrary>(world)); };
}

// A test reaches the window's private members through a
// `struct MainWindowTestAccess` of its own (a friend of MainWindow).

} // namespace zarn::test
