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
        , w(window)
    {
    }

    QList<FeedServer> feeds() const override { return w->m_feedLoader->feeds(); }
    QList<QVariantMap> images() const override
    {
        if (!w->imageList)
            return {};
        QMutexLocker lock(&w->imageList->mutex);
        return w->imageList->images;
    }
    bool imageAt(int index, QVariantMap *image) const override
    {
        if (!w->imageList)
            return false;
        QMutexLocker lock(&w->imageList->mutex);
        if (index < 0 || index >= w->imageList->images.size())
            return false;
        *image = w->imageList->images.at(index);
        return true;
    }
    int status() const override { return w->status; }
    bool flashBusy() const override { return w->m_flashGuard.isBusy(); }
    void setAcceptAllLicenses(bool accept) override { w->acceptAllLicenses = accept; }

private:
    MainWindow *w;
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
