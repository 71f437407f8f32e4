/*
 * Stands between an InstallRoad and the test that drives it: the test fills in pointers, answers
 * and hooks, the road calls the overrides, and these append to events and return the prepared
 * values. A hook runs after its event is recorded and, where there is an answer, before that
 * answer is read, so it can change it or call back into the road. execSlideshow() blocks in a
 * nested event loop until closeSlideshow() ends it, with m_loop and m_closed as the state between
 * the two. exitApplication() records the code and returns, so the road runs on after it.
 */
#pragma once

// An InstallHost for tests: records every step of an installation as one
// line, answers the questions from a script, and pauses polling on a real
// poll lock (taken with tryLock, so a second pause shows up as a failure
// instead of a deadlock).

#include "installroad.h"

#include <QEventLoop>
#include <QMutex>
#include <QStringList>
#include <QTimer>

#include <functional>

class ScriptedInstallHost : public InstallHost
{
public:
    // Borrowed pointers: the test owns the objects and keeps them alive as long as the road may
    // call the host. A null pollLock turns the locking off, while counts and events are still
    // kept.
    ModuleInformation *module = nullptr;
    ConfigBlock *block = nullptr;
    MediaPollThread *poller = nullptr;
    ImageList *catalogue = nullptr;
    QNetworkAccessManager *manager = nullptr;
    QMutex *pollLock = nullptr;

    // Answers.
    bool confirmAnswer = true;
    bool licenseAnswer = true;
    bool releaseNotesAnswer = true;
    Completion completionAnswer = Completion::ReturnToMenu;

    // Hooks run inside the step, where the real one runs a nested loop.
    std::function<void()> onConfirm;
    std::function<void(const QString &title, const QString &text)> onCritical;
    std::function<void(TextKind)> onAsk;
    std::function<void()> onSlideshow; // when the slideshow starts running
    std::function<void()> onCompletionBox;

    QStringList events;
    QStringList slideDirectories;
    // The folder each licence or release-notes dialog loads pictures from.
    QStringList acceptanceFolders;
    QList<int> exitCodes;
    int pollLockFailures = 0;
    int suspendCount = 0;
    int resumeCount = 0;
    int runningSlideshows = 0;

    ModuleInformation *moduleInformation() override { return module; }
    ConfigBlock *configBlock() override { return block; }
    MediaPollThread *mediaPoller() override { return poller; }
    ImageList *imageList() override { return catalogue; }
    QNetworkAccessManager *networkManager() override { return manager; }

    void suspendPolling() override
    {
        ++suspendCount;
        events << QStringLiteral("suspendPolling");
        // QMutex is not recursive by default, so a second suspend without a resume gets false here
        // even on the same thread. Two in a row give suspendCount 2 and pollLockFailures 1.
        if (pollLock && !pollLock->tryLock())
            ++pollLockFailures;
    }
    void resumePolling() override
    {
        ++resumeCount;
        events << QStringLiteral("resumePolling");
        if (pollLock)
            pollLock->unlock();
    }
    bool confirm(const QString &title, const QString &text) override
    {
        events << QStringLiteral("confirm: %1: %2").arg(title, text);
        if (onConfirm)
            onConfirm();
        return confirmAnswer;
    }
    void errorMounting(const QString &blockdev) override { events << QStringLiteral("errorMounting: ") + blockdev; }
    void showCritical(const QString &title, const QString &text, Button button) override
    {
        events << QStringLiteral("critical %1: %2: %3")
                      .arg(button == Button::Ok ? QStringLiteral("Ok") : QStringLiteral("Close"), title, text);
        if (onCritical)
            onCritical(title, text);
    }
    void showProgressDialog(const QString &text) override { events << QStringLiteral("waiting: ") + text; }
    void hideProgressDialog() override { events << QStringLiteral("hideWaiting"); }
    bool askAcceptance(TextKind kind, const QString &title, const QString &text, const QString &folder) override
    {
        acceptanceFolders << folder;
        const bool license = kind == TextKind::License;
        events << QStringLiteral("%1: %2: %3")
                      .arg(license ? QStringLiteral("license") : QStringLiteral("releasenotes"), title, text);
        if (onAsk)
            onAsk(kind);
        return license ? licenseAnswer : releaseNotesAnswer;
    }
    void createSlideshow(const QStringList &dirs, MultiImageWriteThread *) override
    {
        slideDirectories = dirs;
        events << QStringLiteral("createSlideshow");
    }
    void hideMainWindow() override { events << QStringLiteral("hideMainWindow"); }
    void execSlideshow() override
    {
        events << QStringLiteral("execSlideshow");
        // closeSlideshow() may come first, find no loop and set m_closed. Entering a loop now
        // would wait for a quit that has already happened.
        if (m_closed)
            return;
        QEventLoop loop;
        // Set before exec() so that closeSlideshow(), called from something the loop runs, can
        // reach it. It is cleared afterwards because the loop dies with this function.
        m_loop = &loop;
        ++runningSlideshows;
        // A hung road must not hang the test.
        QTimer::singleShot(60000, &loop, [this, &loop] {
            // The extra entry makes a timeout visible in a comparison of steps().
            events << QStringLiteral("slideshow timed out");
            loop.quit();
        });
        // The zero timer defers the hook until the loop handles events, so a close from inside it
        // finds a running loop. With the loop as context, the call is dropped if the loop is gone
        // first.
        if (onSlideshow)
            QTimer::singleShot(0, &loop, onSlideshow);
        loop.exec();
        --runningSlideshows;
        m_loop = nullptr;
        m_closed = false;
    }
    void closeSlideshow() override
    {
        events << QStringLiteral("closeSlideshow");
        if (m_loop)
            m_loop->quit();
        else
            m_closed = true;
    }
    Completion askCompletion(const QString &title, const QString &text) override
    {
        events << QStringLiteral("completion: %1: %2").arg(title, text);
        if (onCompletionBox)
            onCompletionBox();
        return completionAnswer;
    }
    void showMainWindow() override { events << QStringLiteral("showMainWindow"); }
    void exitApplication(int code) override
    {
        exitCodes << code;
        events << QStringLiteral("exit %1").arg(code);
    }

    // The lines that begin with prefix.
    QStringList eventsStartingWith(const QString &prefix) const
    {
        QStringList r;
        for (const QString &e : events)
            if (e.startsWith(prefix))
                r << e;
        return r;
    }
    // Only the first word of each event (the step, without its texts).
    QStringList steps() const
    {
        QStringList r;
        // "critical Close: Error: text" gives "critical Close", and "exit 1", having no colon,
        // stays whole.
        for (const QString &e : events)
            r << e.section(QLatin1Char(':'), 0, 0);
        return r;
    }

private:
    QEventLoop *m_loop = nullptr;
    bool m_closed = false;
};
