#pragma once

// The feed loader's state that only the loader itself changes, for the
// tests (a friend of FeedLoader). Header only.

#include "feedloader.h"

struct FeedLoaderTestAccess {
    static void clearReloadNetworkFeeds(FeedLoader &l) { l.m_reloadNetworkFeeds = false; }
    static void clearReloadFlags(FeedLoader &l) { l.m_reloadNetworkFeeds = l.m_reloadRndisFeeds = false; }
    static void setPendingListDownloads(FeedLoader &l, int n) { l.m_pendingListDownloads = n; }
    static RetryPacing &lookupPacing(FeedLoader &l) { return l.m_lookupPacing; }
    static QTimer &lookupRetryTimer(FeedLoader &l) { return l.m_lookupRetryTimer; }
};
using LoaderAccess = FeedLoaderTestAccess;
