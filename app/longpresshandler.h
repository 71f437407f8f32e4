#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>

// Turns a long, nearly motionless press into a double click (on the image
// list a double click asks to install the image): a touch screen has no
// practical double tap. Installed on the application, it sees every press
// and release of every receiver and never consumes one.
class LongPressHandler : public QObject
{
    Q_OBJECT
public:
    explicit LongPressHandler(QObject *parent = nullptr);

    // Whether a release elapsedMs after its press and (dx, dy) pixels away
    // from it counts as a long press: longer than longPressMs, moved by at
    // most maxMovement (horizontal plus vertical distance).
    static bool isLongPress(qint64 elapsedMs, int dx, int dy, int longPressMs = 250, int maxMovement = 25);

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QElapsedTimer pressTimer;
    QPoint pressPos;
    int longPressMs = 250;
    int maxMovement = 25;
};
