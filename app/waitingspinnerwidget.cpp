/*
 * Animates a ring of lines whose brightest one moves round, leaving a fading trail. A timer
 * advances m_currentCounter by one line per tick and requests a repaint; paintEvent() turns each
 * line's distance behind that counter into an opacity. The setters for line count and speed
 * recompute the timer interval, those for the dimensions the fixed widget size. start() and stop()
 * control the timer, the visibility and, if asked to, whether the parent is enabled.
 */
#include "waitingspinnerwidget.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

WaitingSpinnerWidget::WaitingSpinnerWidget(QWidget *parent, bool centerOnParent, bool disableParentWhenSpinning)
    : QWidget(parent)
    , m_centerOnParent(centerOnParent)
    , m_disableParentWhenSpinning(disableParentWhenSpinning)
{
    initDefaults();
}

// Makes the spinner a frameless window of its own. The translucent background is what lets the
// transparent fill in paintEvent() show what lies behind it.
WaitingSpinnerWidget::WaitingSpinnerWidget(Qt::WindowModality modality, QWidget *parent, bool centerOnParent,
                                           bool disableParentWhenSpinning)
    : QWidget(parent, Qt::Dialog | Qt::FramelessWindowHint)
    , m_centerOnParent(centerOnParent)
    , m_disableParentWhenSpinning(disableParentWhenSpinning)
{
    initDefaults();
    setWindowModality(modality);
    setAttribute(Qt::WA_TranslucentBackground);
}

// The values come first because resizeToFit() and applyTimerInterval() compute from them, and the
// timer must exist before its interval is set. The defaults give a widget of 14 by 14 pixels and a
// tick of 31 ms.
void WaitingSpinnerWidget::initDefaults()
{
    m_color = Qt::black;
    m_roundness = 100.0;
    // In percent, like the fade below: about 3.14 %, an alpha of roughly 0.03.
    m_minimumTrailOpacity = M_PI;
    m_trailFadePercentage = 80.0;
    m_revolutionsPerSecond = M_PI_2;
    m_numberOfLines = 20;
    m_lineLength = 5;
    m_lineWidth = 2;
    m_innerRadius = 2;
    m_currentCounter = 0;
    m_isSpinning = false;

    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &WaitingSpinnerWidget::rotate);
    resizeToFit();
    applyTimerInterval();
    hide();
}

void WaitingSpinnerWidget::start()
{
    centreOnParent();
    m_isSpinning = true;
    show();
    if (parentWidget() && m_disableParentWhenSpinning)
        parentWidget()->setEnabled(false);
    // Calling start() again while spinning leaves the timer and the counter alone, so the
    // animation does not jump.
    if (!m_timer->isActive()) {
        m_timer->start();
        m_currentCounter = 0;
    }
}

void WaitingSpinnerWidget::stop()
{
    m_isSpinning = false;
    hide();
    if (parentWidget() && m_disableParentWhenSpinning)
        parentWidget()->setEnabled(true);
    if (m_timer->isActive()) {
        m_timer->stop();
        m_currentCounter = 0;
    }
}

// Keeps the counter within 0 to m_numberOfLines - 1, the range lineDistance() expects.
void WaitingSpinnerWidget::rotate()
{
    ++m_currentCounter;
    if (m_currentCounter >= m_numberOfLines)
        m_currentCounter = 0;
    update();
}

void WaitingSpinnerWidget::setRoundness(qreal roundness)
{
    // Written so that a NaN ends up at the upper bound.
    if (!(roundness < 100.0))
        m_roundness = 100.0;
    else if (!(roundness > 0.0))
        m_roundness = 0.0;
    else
        m_roundness = roundness;
}

void WaitingSpinnerWidget::setRevolutionsPerSecond(qreal revolutionsPerSecond)
{
    m_revolutionsPerSecond = revolutionsPerSecond;
    applyTimerInterval();
}

void WaitingSpinnerWidget::setNumberOfLines(int lines)
{
    m_numberOfLines = lines;
    // The old position may lie beyond a smaller new count.
    m_currentCounter = 0;
    applyTimerInterval();
}

void WaitingSpinnerWidget::setLineLength(int length)
{
    m_lineLength = length;
    resizeToFit();
}

void WaitingSpinnerWidget::setLineWidth(int width)
{
    m_lineWidth = width;
    resizeToFit();
}

void WaitingSpinnerWidget::setInnerRadius(int radius)
{
    m_innerRadius = radius;
    resizeToFit();
}

// The ring's diameter: the inner radius plus one line length on either side of the centre.
void WaitingSpinnerWidget::resizeToFit()
{
    const int size = (m_innerRadius + m_lineLength) * 2;
    setFixedSize(size, size);
}

// One revolution takes m_numberOfLines ticks. Line count and speed must both be above zero; if
// their product exceeds 1000, the interval becomes 0 and the timer fires as fast as the event loop
// allows.
void WaitingSpinnerWidget::applyTimerInterval()
{
    m_timer->setInterval(int(1000 / (m_numberOfLines * m_revolutionsPerSecond)));
}

void WaitingSpinnerWidget::centreOnParent()
{
    if (parentWidget() && m_centerOnParent)
        move(parentWidget()->width() / 2 - width() / 2, parentWidget()->height() / 2 - height() / 2);
}

int WaitingSpinnerWidget::lineDistance(int i, int current, int lines)
{
    int distance = current - i;
    if (distance < 0)
        distance += lines;
    return distance;
}

QColor WaitingSpinnerWidget::lineColour(int distance, int lines, qreal trailFadePercentage,
                                        qreal minimumTrailOpacity, QColor colour)
{
    if (distance == 0)
        return colour;
    const qreal minAlpha = minimumTrailOpacity / 100.0;
    // The last distance that still fades. With 20 lines and 80 % it is ceil(15.2) = 16, so
    // distances 17 to 19 get the minimum alpha.
    const int threshold = int(std::ceil((lines - 1) * trailFadePercentage / 100.0));
    if (distance > threshold) {
        colour.setAlphaF(minAlpha);
    } else {
        const qreal a = colour.alphaF();
        // Linear from the colour's own alpha downwards. Dividing by threshold + 1 keeps distance
        // 16 one step above the minimum and avoids a division by zero when threshold is 0. In the
        // default opaque black, distance 8 gets about 0.54.
        const qreal alpha = a - distance * ((a - minAlpha) / (threshold + 1));
        colour.setAlphaF(std::clamp(alpha, 0.0, 1.0));
    }
    return colour;
}

void WaitingSpinnerWidget::paintEvent(QPaintEvent *)
{
    // Repeated at each paint so that the spinner follows a parent resized since start().
    centreOnParent();
    QPainter painter(this);
    painter.fillRect(rect(), Qt::transparent);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (m_currentCounter >= m_numberOfLines)
        m_currentCounter = 0;
    painter.setPen(Qt::NoPen);
    const int centre = m_innerRadius + m_lineLength;
    for (int i = 0; i < m_numberOfLines; ++i) {
        painter.save();
        painter.translate(centre, centre);
        painter.rotate(i * 360.0 / m_numberOfLines);
        painter.translate(m_innerRadius, 0);
        const int distance = lineDistance(i, m_currentCounter, m_numberOfLines);
        painter.setBrush(
            lineColour(distance, m_numberOfLines, m_trailFadePercentage, m_minimumTrailOpacity, m_color));
        // The roundness is a percentage here because of RelativeSize: 100 gives fully rounded
        // ends, 0 square ones.
        painter.drawRoundedRect(QRect(0, -(m_lineWidth / 2), m_lineLength, m_lineWidth), m_roundness, m_roundness,
                                Qt::RelativeSize);
        painter.restore();
    }
}
