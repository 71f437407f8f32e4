#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

// The small turning ring at the bottom of the main window that says the
// installer is busy in the background. It paints itself and drives itself
// with a timer; hidden while it does not spin.
class WaitingSpinnerWidget : public QWidget
{
    Q_OBJECT
public:
    explicit WaitingSpinnerWidget(QWidget *parent = nullptr, bool centerOnParent = false,
                                  bool disableParentWhenSpinning = false);
    // A window of its own, over its parent.
    WaitingSpinnerWidget(Qt::WindowModality modality, QWidget *parent = nullptr, bool centerOnParent = true,
                         bool disableParentWhenSpinning = true);

    QColor color() const { return m_color; }
    qreal roundness() const { return m_roundness; }
    qreal minimumTrailOpacity() const { return m_minimumTrailOpacity; }
    qreal trailFadePercentage() const { return m_trailFadePercentage; }
    qreal revolutionsPerSecond() const { return m_revolutionsPerSecond; }
    int numberOfLines() const { return m_numberOfLines; }
    int lineLength() const { return m_lineLength; }
    int lineWidth() const { return m_lineWidth; }
    int innerRadius() const { return m_innerRadius; }
    bool isSpinning() const { return m_isSpinning; }
    int currentCounter() const { return m_currentCounter; }
    int timerInterval() const { return m_timer->interval(); }

    void setColor(const QColor &color) { m_color = color; }
    void setRoundness(qreal roundness);
    void setMinimumTrailOpacity(qreal percent) { m_minimumTrailOpacity = percent; }
    void setTrailFadePercentage(qreal percent) { m_trailFadePercentage = percent; }
    void setRevolutionsPerSecond(qreal revolutionsPerSecond);
    void setNumberOfLines(int lines);
    void setLineLength(int length);
    void setLineWidth(int width);
    void setInnerRadius(int radius);

    // How far bar i lies behind the bright bar; 0 for the bright bar.
    static int lineDistance(int i, int current, int lines);
    // Colour of a bar at that distance: full colour for the bright bar, then
    // fading over the trail down to the minimum opacity.
    static QColor lineColour(int distance, int lines, qreal trailFadePercentage, qreal minimumTrailOpacity,
                             QColor colour);

public slots:
    void start();
    void stop();
    void rotate();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void initDefaults();
    void resizeToFit();
    void applyTimerInterval();
    void centreOnParent();

    QColor m_color;
    qreal m_roundness = 100.0;
    qreal m_minimumTrailOpacity = 0.0;
    qreal m_trailFadePercentage = 80.0;
    qreal m_revolutionsPerSecond = 0.0;
    int m_numberOfLines = 20;
    int m_lineLength = 5;
    int m_lineWidth = 2;
    int m_innerRadius = 2;
    QTimer *m_timer = nullptr;
    bool m_centerOnParent;
    bool m_disableParentWhenSpinning;
    int m_currentCounter = 0;
    bool m_isSpinning = false;
};
