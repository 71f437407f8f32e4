#pragma once

#include <QObject>

// Swallows right-button presses application-wide: on a touch screen a long
// touch may arrive as one, and no widget of the installer has a use for it.
class RightButtonFilter : public QObject
{
    Q_OBJECT
public:
    explicit RightButtonFilter(QObject *parent = nullptr);

    bool eventFilter(QObject *watched, QEvent *event) override;
};
