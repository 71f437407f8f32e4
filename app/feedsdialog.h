#pragma once

#include "feedserver.h"

#include <QDialog>
#include <QList>

namespace Ui {
class FeedsDialog;
}
class QMutex;

// Switches feeds on and off and adds custom servers. The dialog works on a
// copy of the list taken when it opens; Ok lays the user's changes over the
// list as it is then (see mergeFeedEdits), under feedsMutex, which is never
// held while the dialog runs.
class FeedsDialog : public QDialog
{
    Q_OBJECT
public:
    FeedsDialog(QList<FeedServer> *feeds, QMutex *feedsMutex, QWidget *parent = nullptr);
    ~FeedsDialog() override;

    bool eventFilter(QObject *watched, QEvent *event) override;
    void addFeedItem(const FeedServer &feed);

public slots:
    void accept() override;
    void on_addPushButton_clicked();

private:
    QList<FeedServer> *_feeds;
    QMutex *_feedsMutex;
    // The rows the dialog was opened with; rows after them were added here.
    int _shownRows = 0;
    QList<FeedServer> _shown;
    Ui::FeedsDialog *ui;
};
