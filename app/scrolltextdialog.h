#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QKeySequence>
#include <QString>

class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;

// A long text (a licence, release notes) in a scrolling area above a row of
// standard buttons, like a message box without an icon. exec() returns the
// standard-button value of the pressed button, or 0 when the dialog was
// closed without one (Escape, the window's close button).
class ScrollTextDialog : public QDialog
{
    Q_OBJECT
public:
    ScrollTextDialog(const QString &title, const QString &text,
                     QDialogButtonBox::StandardButtons buttons = QDialogButtonBox::Ok, QWidget *parent = nullptr);

    void setButtonText(QDialogButtonBox::StandardButton button, const QString &text);
    void setButtonShortcut(QDialogButtonBox::StandardButton button, const QKeySequence &shortcut);
    // The button becomes the default button and takes the keyboard focus,
    // provided it belongs to this dialog's button box.
    void setDefaultButton(QPushButton *button);
    void setDefaultButton(QDialogButtonBox::StandardButton button);

    QLabel *textLabel() const { return m_label; }
    QScrollArea *scrollArea() const { return m_scrollArea; }
    QDialogButtonBox *buttonBox() const { return m_buttonBox; }

protected slots:
    void handle_buttonClicked(QAbstractButton *button);

private:
    QLabel *m_label = nullptr;
    QScrollArea *m_scrollArea = nullptr;
    QDialogButtonBox *m_buttonBox = nullptr;
};
