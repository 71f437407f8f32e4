#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::addService(QString) {}
void MainWindow::removeService(QString) {}
void MainWindow::disableFeed(QString) {}
void MainWindow::addNewImageUrl(QString) {}
void MainWindow::downloadImage(QString, ImageSource) {}
void MainWindow::loadFeeds(ImageSource) {}
void MainWindow::startImageListDownload(const QString &, ImageSource, int) {}
void MainWindow::connectImageListDownload(ImageListDownload *) {}
void MainWindow::onImageListDownloadFinished() {}
void MainWindow::onImageListDownloadError(QString) {}
void MainWindow::on_actionRefreshCloud_triggered() {}
void MainWindow::on_actionEditFeeds_triggered() {}

// Steps of the window's construction and initialisation (see mainwindow.h).
void MainWindow::createZeroconfBrowser() {}
void MainWindow::setUpFeeds() {}
void MainWindow::connectFeedSignals() {}
void MainWindow::startZeroconf() {}
