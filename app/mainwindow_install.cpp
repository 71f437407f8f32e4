#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::installImage(QVariantMap, bool) {}
void MainWindow::on_actionInstall_triggered() {}
void MainWindow::on_list_itemDoubleClicked() {}
void MainWindow::prepareInstall(const QVariantMap &) {}
bool MainWindow::validateImageJson(const QVariantMap &)
{
    return false;
}
void MainWindow::downloadMeta(const QString &, const QString &) {}
void MainWindow::downloadMetaCompleted() {}
void MainWindow::downloadMetaFailed() {}
void MainWindow::suspendPolling() {}
void MainWindow::resumePolling() {}
void MainWindow::startInstall(const QVariantMap &) {}
void MainWindow::onCompleted() {}
void MainWindow::onError(QString) {}
void MainWindow::cleanupInstall() {}
