#pragma once

// What tests of the main window need besides the simulated module: a test
// main() with a QApplication inside the sandbox, the main window's USB
// gadget over the simulated module's gadget library, and a helper that
// answers the modal boxes and dialogs the code under test opens.
// Header only: include it from tests that link zarn_app and zarn_testmodule.

#include "fakegadgetlibrary.h"
#include "mainwindow.h"
#include "resources.h"
#include "sandbox.h"
#include "simulatedmodule.h"
#include "usbgadget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

// main() of a widget test that runs inside the sandbox. The application
// does not quit when its last window closes, as in the installer.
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
// module's gadget library (the real one would need configfs).
inline void useSimulatedGadget(const SimulatedModule &module)
{
    std::shared_ptr<FakeGadgetLibrary::World> world = module.gadgetWorld;
    MainWindow::usbGadgetFactory = [world] { return new UsbGadget(std::make_unique<FakeGadgetLibrary>(world)); };
}

// Answers modal windows (message boxes, dialogs) in the order they open:
// each answer gets the next modal widget that appears. It looks at
// QApplication::activeModalWidget() every 10 ms, so it works while the code
// under test waits in the modal window's own event loop. Boxes that open
// when no answer is left stay open (a test then fails on its time-out or
// its expectations); check pending() and seen afterwards.
class ModalAnswers : public QObject
{
public:
    using Answer = std::function<void(QWidget *)>;

    struct Seen {
        QString className;
        QString title;
        QString text; // a message box's text
        int icon = 0; // a message box's QMessageBox::Icon
    };

    ModalAnswers()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    ModalAnswers &then(Answer answer)
    {
        m_answers.push_back(std::move(answer));
        return *this;
    }
    // Clicks the box's standard button.
    ModalAnswers &thenPress(QMessageBox::StandardButton button)
    {
        return then([button](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            QVERIFY2(box, "expected a message box");
            QAbstractButton *b = box->button(button);
            QVERIFY2(b, "the box has no such button");
            b->click();
        });
    }
    // Types a key into the modal window, as a user would.
    ModalAnswers &thenKey(Qt::Key key)
    {
        return then([key](QWidget *w) { QTest::keyClick(w, key); });
    }

    int pending() const { return int(m_answers.size()); }
    QList<Seen> seen;

private:
    void poll()
    {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || w == m_last.data() || m_answers.empty() || !w->isVisible())
            return;
        m_last = w;
        Seen s;
        s.className = QString::fromLatin1(w->metaObject()->className());
        s.title = w->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            s.text = box->text();
            s.icon = int(box->icon());
        }
        seen.append(s);
        Answer answer = std::move(m_answers.front());
        m_answers.pop_front();
        answer(w);
    }

    QTimer m_timer;
    QPointer<QWidget> m_last;
    std::deque<Answer> m_answers;
};

// Access to a test's MainWindow internals goes through
// `struct MainWindowTestAccess` (a friend of MainWindow), which each test
// program defines for itself.

} // namespace zarn::test
