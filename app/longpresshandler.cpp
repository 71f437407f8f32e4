#include "longpresshandler.h"

#include <QCoreApplication>
#include <QMouseEvent>

#include <cstdlib>

LongPressHandler::LongPressHandler(QObject *parent)
    : QObject(parent)
{
}

bool LongPressHandler::isLongPress(qint64 elapsedMs, int dx, int dy, int longPressMs, int maxMovement)
{
    return elapsedMs > longPressMs && std::abs(dx) + std::abs(dy) <= maxMovement;
}

bool LongPressHandler::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *press = static_cast<QMouseEvent *>(event);
        pressPos = press->screenPos().toPoint();
        // start(), not restart(): the timer is not running before the
        // first press, and restart() of a timer never started is undefined.
        pressTimer.start();
        break;
    }
    case QEvent::MouseButtonRelease: {
        if (!pressTimer.isValid())
            break;
        auto *release = static_cast<QMouseEvent *>(event);
        const QPoint releasePos = release->screenPos().toPoint();
        if (!isLongPress(pressTimer.elapsed(), releasePos.x() - pressPos.x(), releasePos.y() - pressPos.y(),
                         longPressMs, maxMovement))
            break;
        // The filter sees one release once per receiver (the window, the
        // widget, every parent that does not accept it); one press gives
        // one double click, to the first of them.
        pressTimer.invalidate();
        QMouseEvent doubleClick(QEvent::MouseButtonDblClick, release->localPos().toPoint(), release->button(),
                                release->buttons(), Qt::NoModifier);
        QCoreApplication::sendEvent(watched, &doubleClick);
        break;
    }
    default:
        break;
    }
    return false;
}
