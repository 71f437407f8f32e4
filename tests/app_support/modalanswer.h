#pragma once

// Answers modal windows (message boxes, dialogs run with exec()) that the
// code under test opens, from inside their nested event loops.
//
//     ModalAnswer answer(ModalAnswer::click(QMessageBox::Yes));
//     window.on_actionEraseModule_triggered();   // runs the box's exec()
//     QCOMPARE(answer.count(), 1);
//     QCOMPARE(answer.seen().first().text, "Really erase?");
//
// While it lives, a ModalAnswer polls QApplication::activeModalWidget()
// every 10 ms. Each modal window that appears (one that is not in the
// ignore list, and of the wanted class when one is given) gets the next
// action, once; after the last action it gets the one setAfterLast() gave,
// if any, else it is only recorded. The next window is
// taken once the answered one has gone or another took its place.

#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace zarn::test {

class ModalAnswer
{
public:
    using Action = std::function<void(QWidget *modal)>;

    // What a modal window showed when it was answered.
    struct Seen {
        QString className;
        QString objectName;
        QString title;
        QString text; // QMessageBox::text(); empty for other windows
        QString informativeText;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QStringList buttons; // texts of the buttons of a message box or a dialog's button box
    };

    explicit ModalAnswer(Action action, const char *className = nullptr);
    explicit ModalAnswer(const QList<Action> &actions, const char *className = nullptr);
    ~ModalAnswer();
    ModalAnswer(const ModalAnswer &) = delete;
    ModalAnswer &operator=(const ModalAnswer &) = delete;

    // Windows never answered, e.g. the dialog under test itself when the
    // answer is meant for a box on top of it.
    void ignore(QWidget *window);
    // The action for every window after the last of the list (by default
    // they are only recorded): a test that expects no more windows closes
    // them, so that it fails on them instead of waiting.
    void setAfterLast(Action action) { m_afterLast = std::move(action); }

    int count() const { return m_seen.size(); }
    QList<Seen> seen() const { return m_seen; }
    // The windows' titles, in the order they were seen.
    QStringList titles() const;
    // Waits (running the event loop) until count() reaches n; false after ms.
    bool waitForCount(int n, int ms = 5000);

    // Actions.
    // Clicks the standard button of a QMessageBox.
    static Action click(QMessageBox::StandardButton button);
    // Clicks the standard button of the first QDialogButtonBox in the window.
    static Action clickDialogButton(QDialogButtonBox::StandardButton button);
    // Clicks the button with this text (mnemonic '&' ignored) anywhere in the window.
    static Action clickText(const QString &text);
    // Sends a key press and release to the window's focus widget (or the window).
    static Action key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Records only; the test or the code closes the window.
    static Action leave();
    // Rejects a dialog (a message box among them) or closes another window.
    static Action dismiss();

private:
    void poll();

    QTimer m_timer;
    QList<Action> m_actions;
    Action m_afterLast;
    const char *m_className;
    QList<QPointer<QWidget>> m_ignored;
    QPointer<QWidget> m_current;
    QList<Seen> m_seen;
};

// Watches message boxes that code stacks on top of each other (each
// running its event loop over the last), every 20 ms: the most open at
// once, and, once done() holds and the number open has not changed for a
// second, closes them one by one. step() runs at every tick before that,
// from inside whatever box is on top: a test makes its next request there,
// as a peer's request would be answered.
//
//     StackedBoxWatch watch([&] { return requestsDone(); }, [&] { sendNext(); });
//     QVERIFY(watch.waitUntilClosed(60000));
//     QCOMPARE(watch.peak(), StackedBoxes::Max);
class StackedBoxWatch
{
public:
    explicit StackedBoxWatch(std::function<bool()> done, std::function<void()> step = {});
    StackedBoxWatch(const StackedBoxWatch &) = delete;
    StackedBoxWatch &operator=(const StackedBoxWatch &) = delete;

    int peak() const { return m_peak; }
    // Message boxes on the screen now.
    static int openBoxes();
    // Waits (running the event loop) until done() held, the boxes were
    // closed and none is open; false after ms.
    bool waitUntilClosed(int ms);

private:
    void tick();

    std::function<bool()> m_done;
    std::function<void()> m_step;
    QTimer m_timer;
    QElapsedTimer m_steady;
    int m_peak = 0;
    int m_lastOpen = -1;
    bool m_closing = false;
};

} // namespace zarn::test
