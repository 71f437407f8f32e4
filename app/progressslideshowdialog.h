#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QStringList>

namespace Ui {
class ProgressSlideshowDialog;
}
class QImage;
class QTimer;

// The window shown while an image is written: the image's slides (or the
// default splash picture), the writer's latest status line, a progress bar in
// 512-byte sectors and the megabytes written with the rate. It cannot be
// closed with Escape; the installation closes it.
//
// The slots take qint64, which normalises to "qlonglong": the writer's
// parsedImagesize(qlonglong) and imageProgress(qlonglong) connect to them by
// signature text.
class ProgressSlideshowDialog : public QDialog
{
    Q_OBJECT
public:
    // A slide file larger than this is not read. A cap of its own, not the
    // text side files' of the same size: one picture of the unpacked slides,
    // read again at each change of slide in the GUI thread, while the
    // tarball they came from may be four times as large.
    static constexpr qint64 MaxSlideBytes = 16 * 1024 * 1024;

    ProgressSlideshowDialog(const QStringList &slidesDirectories, const QString &statusMsg, int changeInterval,
                            QWidget *parent);
    ~ProgressSlideshowDialog() override;

public slots:
    void setLabelText(const QString &text);
    void setMaximum(qint64 bytes);
    void updateIOstats(qint64 progress);
    void nextSlide();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    // The size pictures are decoded at; they are stretched to the label.
    QSize shownSize() const;
    void showPicture(const QImage &picture);

    QStringList m_slides;
    int m_pos = 0;
    int m_changeInterval;
    int m_maxSectors = 0;
    qint64 m_lastProgress = 0;
    QTimer *m_timer;
    QElapsedTimer m_t1;
    Ui::ProgressSlideshowDialog *ui;
};

// The line under the progress bar: "%1 MB of %2 MB written" (or "%1 MB
// written" while the total is unknown), with the rate since the previous
// report appended when there was one. Sectors are 512 bytes, a MB 2048 of
// them.
QString progressText(qint64 progressBytes, int maxSectors, qint64 previousProgressBytes);
