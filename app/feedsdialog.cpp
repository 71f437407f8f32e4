/*
 * Shows the feeds as checkable rows and hands the user's edits to mergeFeedEdits on Ok. The
 * constructor copies the shared list into _shown and makes a row for each feed; later rows are
 * appended, so row i below _shownRows belongs to _shown[i]. accept relies on that match to tell
 * switched feeds from typed ones.
 */
#include "feedsdialog.h"
#include "ui_feedsdialog.h"

#include "feedmerge.h"

#include <QKeyEvent>
#include <QListWidgetItem>
#include <QMutexLocker>
#include <QPushButton>

FeedsDialog::FeedsDialog(QList<FeedServer> *feeds, QMutex *feedsMutex, QWidget *parent)
    : QDialog(parent)
    , _feeds(feeds)
    , _feedsMutex(feedsMutex)
    , ui(new Ui::FeedsDialog)
{
    ui->setupUi(this);
    ui->serverListWidget->setSelectionMode(QAbstractItemView::SingleSelection);
    ui->serverListWidget->setFocus(Qt::OtherFocusReason);

    QPushButton *ok = ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setText(QStringLiteral("&Ok"));
    ok->setShortcut(QKeySequence(QStringLiteral("o")));
    QPushButton *cancel = ui->buttonBox->button(QDialogButtonBox::Cancel);
    cancel->setText(QStringLiteral("&Cancel"));
    cancel->setShortcut(QKeySequence(QStringLiteral("c")));

    {
        QMutexLocker lock(_feedsMutex);
        _shown = *_feeds;
    }
    for (const FeedServer &feed : qAsConst(_shown))
        addFeedItem(feed);
    _shownRows = _shown.size();

    // The dialog filters its own events, which include key releases that a focused child ignores
    // and passes up.
    installEventFilter(this);
}

FeedsDialog::~FeedsDialog()
{
    delete ui;
}

void FeedsDialog::addFeedItem(const FeedServer &feed)
{
    // The three-text arg() fills all markers in one pass, so a "%20" in a URL is not taken for a
    // marker, as chained calls would do.
    const QString text = QStringLiteral("(%1) %2\n%3")
                             .arg(QString::number(ui->serverListWidget->count() + 1), feed.label, feed.url);
    auto *item = new QListWidgetItem(text, ui->serverListWidget);
    if (!feed.url.isEmpty()) {
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(feed.enabled ? Qt::Checked : Qt::Unchecked);
        item->setData(Qt::UserRole, QVariant::fromValue(feed));
    }
}

void FeedsDialog::on_addPushButton_clicked()
{
    const QString url = ui->newServerLineEdit->text();
    // setText, unlike clear(), leaves the line edit unmodified.
    ui->newServerLineEdit->setText(QString());
    if (isBlankFeedUrl(url))
        return;
    // A URL that has a row already is switched on there, not listed twice.
    for (int i = 0; i < ui->serverListWidget->count(); ++i) {
        QListWidgetItem *item = ui->serverListWidget->item(i);
        // A row without stored data yields a default FeedServer; its empty URL cannot match, as
        // url is not blank here.
        if (item->data(Qt::UserRole).value<FeedServer>().url == url) {
            item->setCheckState(Qt::Checked);
            ui->serverListWidget->setCurrentItem(item);
            return;
        }
    }
    FeedServer feed;
    feed.label = tr("Custom Server");
    feed.url = url;
    feed.enabled = true;
    feed.source = customFeedSource(url);
    addFeedItem(feed);
}

bool FeedsDialog::eventFilter(QObject *watched, QEvent *event)
{
    // Digits typed into the line edit belong to the URL and must not toggle rows.
    if (event->type() == QEvent::KeyRelease && !ui->newServerLineEdit->hasFocus()) {
        // Key "3" gives row 2; key "0" gives -1 and is ignored, and rows from the tenth on have no
        // key.
        const int row = static_cast<QKeyEvent *>(event)->key() - Qt::Key_1;
        if (row >= 0 && row <= 8 && row < ui->serverListWidget->count()) {
            QListWidgetItem *item = ui->serverListWidget->item(row);
            // A row without a URL has no check box, and gets none here.
            if (item->data(Qt::CheckStateRole).isValid())
                item->setCheckState(item->data(Qt::CheckStateRole).toInt() != 0 ? Qt::Unchecked : Qt::Checked);
        }
    }
    return QObject::eventFilter(watched, event);
}

void FeedsDialog::accept()
{
    // Text typed but not added yet still counts on Ok. Adding resets the modified flag, so a URL
    // already added is not taken again.
    if (ui->newServerLineEdit->isModified())
        on_addPushButton_clicked();

    QList<FeedSwitch> switches;
    QList<FeedServer> added;
    for (int i = 0; i < ui->serverListWidget->count(); ++i) {
        QListWidgetItem *item = ui->serverListWidget->item(i);
        const QVariant value = item->data(Qt::UserRole);
        if (!value.isValid())
            continue;
        FeedServer feed = value.value<FeedServer>();
        const bool enabled = item->data(Qt::CheckStateRole).toInt() != 0;
        if (i < _shownRows) {
            switches.append({feed.url, _shown.at(i).enabled, enabled});
        } else {
            // The stored feed dates from when the row was made; the check box has the current
            // state.
            feed.enabled = enabled;
            added.append(feed);
        }
    }
    {
        // One lock spans reading, merging and writing back, so no change made by another thread
        // under the mutex is lost in between.
        QMutexLocker lock(_feedsMutex);
        *_feeds = mergeFeedEdits(*_feeds, switches, added);
    }
    QDialog::accept();
}
