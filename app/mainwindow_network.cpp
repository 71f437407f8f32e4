#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::startNetworking() {}
void MainWindow::pollNetworkStatus() {}
void MainWindow::imageHostLookupResults(QHostInfo) {}
bool MainWindow::interfaceIPv4Address(const QString &, QNetworkAddressEntry *)
{
    return false;
}
