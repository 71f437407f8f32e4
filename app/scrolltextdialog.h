#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QKeySequence>
#include <QString>

class QAbstractButton;
class QPushButton;
class QTextBrowser;

// A long text (a licence, release notes) in a scrolling area above a row of
// standard buttons, like a message box without an icon. exec() returns the
// standard-button value of the pressed button, or 0 when the dialog was
// closed without one (Escape, the window's close button).
//
// A text that looks like rich text is shown as such. What it names (an
// <img>, a style sheet) is loaded only from resourceFolder, the folder of
// the image whose text it is, with ConfinedTextDocument's checks; without a
// folder no file is.
class ScrollTextDialog : public QDialog
{
    Q_OBJECT
public:
    ScrollTextDialog(const QString &title, const QString &text,
                     QDialogButtonBox::StandardButtons buttons = QDialogButtonBox::Ok, QWidget *parent = nullptr,
                     const QString &resourceFolder = QString());

    void setButtonText(QDialogButtonBox::StandardButton button, const QString &text);
    void setButtonShortcut(QDialogButtonBox::StandardButton button, const QKeySequence &shortcut);
    // The button becomes the default button and takes the keyboard focus,
    // provided it belongs to this dialog's button box.
    void setDefaultButton(QPushButton *button);
    void setDefaultButton(QDialogButtonBox::StandardButton button);

    QTextBrowser *textView() const { return m_text; }
    QDialogButtonBox *buttonBox() const { return m_buttonBox; }

protected slots:
    void handle_buttonClicked(QAbstractButton *button);

private:
    QTextBrowser *m_text = nullptr;
    QDialogButtonBox *m_buttonBox = nullptr;
};
