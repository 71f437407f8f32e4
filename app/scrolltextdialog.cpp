#include "scrolltextdialog.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>

ScrollTextDialog::ScrollTextDialog(const QString &title, const QString &text,
                                   QDialogButtonBox::StandardButtons buttons, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint
                          | Qt::WindowCloseButtonHint)
{
    m_label = new QLabel;
    m_label->setTextInteractionFlags(
        Qt::TextInteractionFlags(style()->styleHint(QStyle::SH_MessageBox_TextInteractionFlags, nullptr, this)));
    m_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_label->setOpenExternalLinks(true);
    m_label->setContentsMargins(2, 0, 0, 0);
    m_label->setIndent(9);
    m_label->setWordWrap(true);

    m_scrollArea = new QScrollArea(this);
    m_scrollArea->setGeometry(QRect(10, 20, 600, 430));
    m_scrollArea->setWidget(m_label);
    m_scrollArea->setWidgetResizable(true);

    m_buttonBox = new QDialogButtonBox(buttons, this);
    m_buttonBox->setCenterButtons(style()->styleHint(QStyle::SH_MessageBox_CenterButtons, nullptr, this));
    connect(m_buttonBox, &QDialogButtonBox::clicked, this, &ScrollTextDialog::handle_buttonClicked);

    auto *grid = new QGridLayout;
    grid->setSizeConstraint(QLayout::SetNoConstraint);
    grid->addWidget(m_scrollArea, 0, 1, 1, 1);
    grid->addWidget(m_buttonBox, 1, 0, 1, 2);
    setLayout(grid);

    setWindowTitle(title);
    m_label->setText(text);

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
