#include "scrolltextdialog.h"

#include "confinedtextdocument.h"

#include <QAbstractButton>
#include <QDebug>
#include <QDesktopServices>
#include <QGridLayout>
#include <QPushButton>
#include <QStyle>
#include <QTextBrowser>
#include <QUrl>

ScrollTextDialog::ScrollTextDialog(const QString &title, const QString &text,
                                   QDialogButtonBox::StandardButtons buttons, QWidget *parent,
                                   const QString &resourceFolder)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint
                          | Qt::WindowCloseButtonHint)
{
    // A text view and not a label: only a view takes a document of its
    // own, and only that document decides what an <img> of the text loads.
    m_text = new QTextBrowser(this);
    m_text->setDocument(new ConfinedTextDocument(resourceFolder, m_text));
    m_text->setReadOnly(true);
    m_text->setTextInteractionFlags(
        Qt::TextInteractionFlags(style()->styleHint(QStyle::SH_MessageBox_TextInteractionFlags, nullptr, this))
        | Qt::LinksAccessibleByMouse);
    // Links open in the system's handler, never inside the dialog: a view
    // that followed a link itself would read the linked file past the
    // document's checks. The text comes from an image's author, so only a
    // web address is handed on, never a file or another program's scheme.
    m_text->setOpenLinks(false);
    connect(m_text, &QTextBrowser::anchorClicked, this, [](const QUrl &url) {
        if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
            QDesktopServices::openUrl(url);
        else
            qDebug().noquote() << "Not opening link" << url.toString() << "of a text: not a web address";
    });
    m_text->setGeometry(QRect(10, 20, 600, 430));

    m_buttonBox = new QDialogButtonBox(buttons, this);
    m_buttonBox->setCenterButtons(style()->styleHint(QStyle::SH_MessageBox_CenterButtons, nullptr, this));
    connect(m_buttonBox, &QDialogButtonBox::clicked, this, &ScrollTextDialog::handle_buttonClicked);

    auto *grid = new QGridLayout;
    grid->setSizeConstraint(QLayout::SetNoConstraint);
    grid->addWidget(m_text, 0, 1, 1, 1);
    grid->addWidget(m_buttonBox, 1, 0, 1, 2);
    setLayout(grid);

    setWindowTitle(title);
    // Rich text when it looks like it, as a label would show it.
    m_text->setText(text);

    resize(600, 440);
    setModal(true);
}

void ScrollTextDialog::handle_buttonClicked(QAbstractButton *button)
{
    done(int(m_buttonBox->standardButton(button)));
}

void ScrollTextDialog::setButtonText(QDialogButtonBox::StandardButton button, const QString &text)
{
    if (QPushButton *b = m_buttonBox->button(button))
        b->setText(text);
}

void ScrollTextDialog::setButtonShortcut(QDialogButtonBox::StandardButton button, const QKeySequence &shortcut)
{
    if (QPushButton *b = m_buttonBox->button(button))
        b->setShortcut(shortcut);
}

void ScrollTextDialog::setDefaultButton(QPushButton *button)
{
    if (!button || !m_buttonBox->buttons().contains(button))
        return;
    button->setDefault(true);
    button->setFocus(Qt::OtherFocusReason);
}

void ScrollTextDialog::setDefaultButton(QDialogButtonBox::StandardButton button)
{
    setDefaultButton(m_buttonBox->button(button));
}
