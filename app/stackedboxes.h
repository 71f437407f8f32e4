#pragma once

#include <QDebug>
#include <QString>

#include <utility>

// Boxes of one kind that open on top of each other, each running its event
// loop over the last. What opens them (peers that keep failing, a stick
// with many partitions or plugged in again and again) can come faster than
// anyone answers, and boxes without end would use up the stack: past a
// few, a log line is all.
class StackedBoxes
{
public:
    static constexpr int Max = 5;

    explicit StackedBoxes(const char *kind)
        : m_kind(kind)
    {
    }

    // Shows a box through show, which returns once it is closed, unless Max
    // boxes of this kind are open already; then logs "Not shown: ..." with
    // what, and returns false.
    template <typename Show>
    bool show(Show &&show, const QString &what = QString())
    {
        if (m_open >= Max) {
            QDebug line = qDebug().noquote();
            line << "Not shown:" << m_open << m_kind << "boxes are open already";
            if (!what.isEmpty())
                line.nospace() << "; " << what;
            return false;
        }
        ++m_open;
        std::forward<Show>(show)();
        --m_open;
        return true;
    }

private:
    const char *m_kind;
    int m_open = 0;
};
