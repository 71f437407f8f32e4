// The HTTP interface's side of the window: the state it reads and the
// consent it passes on (HttpApiHost), and the interface's steps of the
// window's construction and initialisation.

#include "mainwindow.h"

#include "feedloader.h"
#include "httpapi.h"

#include <QMutexLocker>

// The window's state as the HTTP interface reads it: each read takes the
// lock of what it reads and gives it back before the request's rules go on,
// so no lock is held when the window is asked to act (its slots run nested
// event loops in which further requests take the same locks). A child of the
// window, gone with it.
class MainWindowHttpHost : public QObject, public HttpApiHost
{
public:
    explicit MainWindowHttpHost(MainWindow *window)
        : QObject(window)
        , m_window(window)
    {
    }

    QList<FeedServer> feeds() const override { return m_window->m_feedLoader->feeds(); }
    QList<QVariantMap> images() const override
    {
        if (!m_window->imageList)
            return {};
        QMutexLocker lock(&m_window->imageList->mutex);
        return m_window->imageList->images;
    }
    bool imageAt(int index, QVariantMap *image) const override
    {
        if (!m_window->imageList)
            return false;
        QMutexLocker lock(&m_window->imageList->mutex);
        if (index < 0 || index >= m_window->imageList->images.size())
            return false;
        *image = m_window->imageList->images.at(index);
        return true;
    }
    int status() const override { return m_window->status; }
    bool flashBusy() const override { return m_window->m_flashGuard.isBusy(); }
    void setAcceptAllLicenses(bool accept) override { m_window->acceptAllLicenses = accept; }

private:
    MainWindow *m_window;
};

void MainWindow::createHttpApi()
{
    httpApi = new HttpApi();
    // It answers from this window: it must not outlive it (in the installer
    // both last as long as the process).
    HttpApi *api = httpApi;
    connect(this, &QObject::destroyed, api, [api] { delete api; });
}

void MainWindow::connectHttpApiSignals()
{
    connect(httpApi, &HttpApi::httpApiInstallImageById, this, &MainWindow::installImage);
    connect(httpApi, &HttpApi::httpApiInstallImageByUrl, this, &MainWindow::downloadImage);
    connect(httpApi, &HttpApi::newImageUrl, this, &MainWindow::addNewImageUrl);
}

void MainWindow::startHttpApi()
{
    httpApi->start(QString::number(HttpApi::Port), new MainWindowHttpHost(this));
}
