/*
 * Returning true stops an event's delivery; right-button releases and other events pass through.
 */
#include "rightbuttonfilter.h"

#include <QMouseEvent>

RightButtonFilter::RightButtonFilter(QObject *parent)
    : QObject(parent)
{
}

bool RightButtonFilter::eventFilter(QObject *, QEvent *event)
{
    // The type is tested first, since only a mouse event may be cast this way.
    return event->type() == QEvent::MouseButtonPress
        && static_cast<QMouseEvent *>(event)->button() == Qt::RightButton;
}
