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
// action, once; after the last action it is only recorded. The next window is
// taken once the answered one has gone or another took its place.

#include <QDialogButtonBox>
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

private:
    void poll();

    QTimer m_timer;
    QList<Action> m_actions;
    const char *m_className;
    QList<QPointer<QWidget>> m_ignored;
    QPointer<QWidget> m_current;
    QList<Seen> m_seen;
};

} // namespace zarn::test
