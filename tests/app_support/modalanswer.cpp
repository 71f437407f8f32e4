/*
 * Reacts to modal windows from timers, since a timer still fires inside the nested event loop of
 * an exec() that blocks the test. poll() records the active modal window, then runs the action
 * picked by the number recorded before it; the static functions only build those actions as
 * closures. StackedBoxWatch works in two phases: it steps until its condition holds and the box
 * count is steady, then rejects the top box, one per tick.
 */
#include "modalanswer.h"

#include "testhelpers.h"

#include <QAbstractButton>
#include <QDialog>
#include <QPushButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

namespace zarn::test {

ModalAnswer::ModalAnswer(Action action, const char *className)
    : ModalAnswer(QList<Action>{std::move(action)}, className)
{
}

ModalAnswer::ModalAnswer(const QList<Action> &actions, const char *className)
    : m_actions(actions)
    , m_className(className)
{
    m_timer.setInterval(10);
    // The lambda holds a bare this; the connection ends with m_timer, a member, so it cannot
    // outlive the object.
    QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
    m_timer.start();
}

ModalAnswer::~ModalAnswer()
{
    m_timer.stop();
}

void ModalAnswer::ignore(QWidget *window)
{
    // Kept as a QPointer, so a deleted window never matches a later one at the same address.
    m_ignored << window;
}

bool ModalAnswer::waitForCount(int n, int ms)
{
    QElapsedTimer t;
    t.start();
    while (count() < n) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(10);
    }
    return true;
}

QStringList ModalAnswer::titles() const
{
    QStringList r;
    for (const Seen &s : m_seen)
        r << s.title;
    return r;
}

void ModalAnswer::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    // m_current turns null when the answered window is deleted, so a new window at that address
    // still gets its answer.
    if (!modal || modal == m_current)
        return;
    for (const QPointer<QWidget> &w : qAsConst(m_ignored))
        if (w == modal)
            return;
    if (m_className && !modal->inherits(m_className))
        return;
    // A window is answered once it is shown and laid out, as a user would.
    if (!modal->isVisible())
        return;
    // Set even when no action follows: a window left open is recorded once, not at every tick.
    m_current = modal;

    // Read before the action runs, which may close or delete the window.
    Seen seen;
    seen.className = QString::fromLatin1(modal->metaObject()->className());
    seen.objectName = modal->objectName();
    seen.title = modal->windowTitle();
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        seen.text = box->text();
        seen.informativeText = box->informativeText();
        seen.icon = box->icon();
        const QList<QAbstractButton *> buttons = box->buttons();
        for (QAbstractButton *b : buttons)
            seen.buttons << b->text();
    } else if (auto *bb = modal->findChild<QDialogButtonBox *>()) {
        const QList<QAbstractButton *> buttons = bb->buttons();
        for (QAbstractButton *b : buttons)
            seen.buttons << b->text();
    }
    // Taken before the append: with two actions, the third window has index 2 and falls to
    // m_afterLast.
    const int index = m_seen.size();
    m_seen << seen;
    const Action &action = index < m_actions.size() ? m_actions.at(index) : m_afterLast;
    if (action)
        action(modal);
}

ModalAnswer::Action ModalAnswer::click(QMessageBox::StandardButton button)
{
    return [button](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        // On failure this returns from the lambda only, not from the test function.
        QVERIFY2(box, "the modal window is no message box");
        QAbstractButton *b = box->button(button);
        QVERIFY2(b, "the message box has no such button");
        b->click();
    };
}

ModalAnswer::Action ModalAnswer::clickDialogButton(QDialogButtonBox::StandardButton button)
{
    return [button](QWidget *modal) {
        auto *bb = modal->findChild<QDialogButtonBox *>();
        QVERIFY2(bb, "the modal window has no button box");
        QAbstractButton *b = bb->button(button);
        QVERIFY2(b, "the button box has no such button");
        b->click();
    };
}

ModalAnswer::Action ModalAnswer::clickText(const QString &text)
{
    return [text](QWidget *modal) {
        const QList<QAbstractButton *> buttons = modal->findChildren<QAbstractButton *>();
        for (QAbstractButton *b : buttons) {
            // "&Yes" matches "Yes". The captured text is const here, so remove() works on a copy.
            if (b->text().remove(QLatin1Char('&')) == QString(text).remove(QLatin1Char('&'))) {
                b->click();
                // The click may have destroyed the buttons, so the list is not touched again.
                return;
            }
        }
        QFAIL(qPrintable(QStringLiteral("no button \"%1\" in the modal window").arg(text)));
    };
}

ModalAnswer::Action ModalAnswer::key(int key, Qt::KeyboardModifiers modifiers)
{
    return [key, modifiers](QWidget *modal) {
        QWidget *target = modal->focusWidget() ? modal->focusWidget() : modal;
        QTest::keyClick(target, Qt::Key(key), modifiers);
    };
}

ModalAnswer::Action ModalAnswer::leave()
{
    return [](QWidget *) {};
}

ModalAnswer::Action ModalAnswer::dismiss()
{
    return [](QWidget *modal) {
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
    };
}

StackedBoxWatch::StackedBoxWatch(std::function<bool()> done, std::function<void()> step)
    : m_done(std::move(done))
    , m_step(std::move(step))
{
    m_steady.start();
    m_timer.setInterval(20);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    m_timer.start();
}

int StackedBoxWatch::openBoxes()
{
    int n = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox *>(widget) && widget->isVisible())
            ++n;
    return n;
}

void StackedBoxWatch::tick()
{
    const int open = openBoxes();
    m_peak = qMax(m_peak, open);
    // m_lastOpen starts at -1, so the first tick restarts the clock even with no box open.
    if (open != m_lastOpen) {
        m_lastOpen = open;
        m_steady.start();
    }
    if (!m_closing) {
        if (m_step)
            m_step();
        // A box opening after 900 ms restarts the full second.
        if (m_done() && m_steady.elapsed() > 1000)
            m_closing = true;
    }
    if (m_closing) {
        // An outer exec() cannot return before the inner one, so boxes close from the top; three
        // need at least three ticks.
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->reject();
    }
}

bool StackedBoxWatch::waitUntilClosed(int ms)
{
    // No open box is not enough: that also holds before the first one appears.
    const bool closed = waitUntil([this] { return m_closing && openBoxes() == 0; }, ms);
    m_timer.stop();
    return closed;
}

} // namespace zarn::test
