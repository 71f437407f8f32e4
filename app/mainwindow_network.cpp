#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::startNetworking() {}
void MainWindow::pollNetworkStatus() {}
void MainWindow::imageHostLookupResults(QHostInfo) {}
bool MainWindow::interfaceIPv4Address(const QString &, QNetworkAddressEntry *)
{
    return false;
}

// Steps of the window's construction and initialisation (see mainwindow.h).
void MainWindow::connectNetworkSignals() {}
void MainWindow::createHttpApi() {}
void MainWindow::connectHttpApiSignals() {}
void MainWindow::startHttpApi() {}
