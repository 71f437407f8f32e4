#include "progressslideshowdialog.h"
#include "ui_progressslideshowdialog.h"

#include "picturereader.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <limits>

ProgressSlideshowDialog::ProgressSlideshowDialog(const QStringList &slidesDirectories, const QString &statusMsg,
                                                 int changeInterval, QWidget *parent)
    : QDialog(parent, Qt::Window | Qt::FramelessWindowHint)
    , m_changeInterval(changeInterval)
    , m_timer(new QTimer(this))
    , ui(new Ui::ProgressSlideshowDialog)
{
    ui->setupUi(this);
    // The status line carries the image's name from its description: as rich
    // text its images would be loaded from the module's own files.
    ui->statusLabel->setTextFormat(Qt::PlainText);
    if (parent && (parent->windowState() & Qt::WindowFullScreen))
        setWindowState(windowState() | Qt::WindowFullScreen);

    setLabelText(statusMsg);

    for (const QString &dir : slidesDirectories) {
        QDir d(dir);
        if (!d.exists())
            continue;
        // Files only: a directory named "x.png" is no slide.
        QStringList names = d.entryList({QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.png")},
                                        QDir::Files);
        names.sort(Qt::CaseSensitive);
        for (const QString &name : qAsConst(names))
            m_slides.append(dir + QLatin1Char('/') + name);
    }
    qDebug() << "Available slides" << m_slides;

    if (m_slides.isEmpty()) {
        // The splash keeps its own proportions, centred.
        ui->imagespace->setScaledContents(false);
        QFile splash(QStringLiteral(":/default_splash.png"));
        if (splash.size() <= MaxSlideBytes && splash.open(QIODevice::ReadOnly))
            showPicture(picture::fromData(splash.readAll(), picture::Slide, shownSize(), splash.fileName()));
    } else {
        showPicture(picture::fromFile(m_slides.first(), MaxSlideBytes, picture::Slide, shownSize()));
        connect(m_timer, &QTimer::timeout, this, &ProgressSlideshowDialog::nextSlide);
        m_timer->start(m_changeInterval * 1000);
    }
    m_t1.start();
}

ProgressSlideshowDialog::~ProgressSlideshowDialog()
{
    delete ui;
}

void ProgressSlideshowDialog::setLabelText(const QString &text)
{
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    ui->statusLabel->setText(line);
    qDebug() << "Progress:" << text;
}

void ProgressSlideshowDialog::setMaximum(qint64 bytes)
{
    // The bar counts in a 32-bit int: sectors keep it in range for any
    // flash below 1 TiB; beyond that it stops at the largest value rather
    // than wrapping to a negative maximum.
    const qint64 sectors = bytes / 512;
    m_maxSectors = int(qBound<qint64>(0, sectors, std::numeric_limits<int>::max()));
    ui->progressBar->setMaximum(m_maxSectors);
}

QString progressText(qint64 progressBytes, int maxSectors, qint64 previousProgressBytes)
{
    const qint64 sectors = progressBytes / 512;
    QString text;
    if (maxSectors != 0) {
        text = ProgressSlideshowDialog::tr("%1 MB of %2 MB written")
                   .arg(QString::number(sectors / 2048), QString::number(maxSectors / 2048));
    } else {
        text = ProgressSlideshowDialog::tr("%1 MB written").arg(QString::number(sectors / 2048));
    }
    if (previousProgressBytes != 0) {
        // Reports come once a second, so the difference reads as a rate.
        const double rate = double(progressBytes - previousProgressBytes) / 1024 / 1024;
        text += QLatin1Char(' ') + ProgressSlideshowDialog::tr("(%3 MB/sec)").arg(rate, 0, 'f', 1);
    }
    return text;
}

void ProgressSlideshowDialog::updateIOstats(qint64 progress)
{
    const qint64 sectors = progress / 512;
    if (m_maxSectors != 0)
        ui->progressBar->setValue(int(qMin<qint64>(sectors, m_maxSectors)));
    const QString text = progressText(progress, m_maxSectors, m_lastProgress);
    m_lastProgress = progress;
    ui->mbwrittenLabel->setText(text);
}

void ProgressSlideshowDialog::nextSlide()
{
    if (m_slides.isEmpty())
        return;
    if (++m_pos >= m_slides.size())
        m_pos = 0;
    const QString slide = m_slides.at(m_pos);
    if (QFile::exists(slide))
        showPicture(picture::fromFile(slide, MaxSlideBytes, picture::Slide, shownSize()));
}

QSize ProgressSlideshowDialog::shownSize() const
{
    // The picture is stretched to its label, which is at most as large as
    // the screen.
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->size().expandedTo(ui->imagespace->minimumSize()) : ui->imagespace->minimumSize();
}

void ProgressSlideshowDialog::showPicture(const QImage &picture)
{
    // A picture that was refused, or could not be decoded, is no slide:
    // what is shown stays.
    if (!picture.isNull())
        ui->imagespace->setPixmap(QPixmap::fromImage(picture));
}

void ProgressSlideshowDialog::keyPressEvent(QKeyEvent *event)
{
    // The installation decides when this window goes.
    if (event->key() == Qt::Key_Escape)
        return;
    QDialog::keyPressEvent(event);
}
