#pragma once

#include "feedserver.h"

#include <QList>
#include <QString>

// What the feeds dialog changed, to be laid over the feed list as it is when
// the dialog is accepted. Zeroconf peers, media and the HTTP interface add and
// remove feeds while the dialog is open, so its rows are no copy of the list
// to put back: only the user's own changes are applied.
struct FeedSwitch {
    QString url;
    bool wasEnabled = false; // as the dialog showed it when it opened
    bool enabled = false;    // as the user left it
};

// current: the feed list now. switches: one per row the dialog showed for a
// feed it was opened with (rows without a URL have none). added: the feeds
// typed into the dialog, in order.
//
// A switch the user changed is applied to every feed of that URL still in the
// list (a feed removed meanwhile stays removed); an unchanged one leaves the
// feed as it is now. An added URL already in the list is switched to the
// added row's state instead of being added twice; others are appended when
// the feed list's rule lets them in (enterFeed), else ignored with a log
// line; an empty (or blank) URL is ignored.
QList<FeedServer> mergeFeedEdits(const QList<FeedServer> &current, const QList<FeedSwitch> &switches,
                                 const QList<FeedServer> &added);

// Whether a typed feed URL is nothing at all.
bool isBlankFeedUrl(const QString &url);
