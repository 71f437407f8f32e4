#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::setBackgroundTask(bool, const QString &) {}
void MainWindow::showWaiting() {}
void MainWindow::showProgressDialog(const QString &) {}
void MainWindow::errorMounting(QString) {}
void MainWindow::onQuery(QString, QString, QMessageBox::StandardButton *) {}
void MainWindow::on_actionShowLicense_triggered() {}
void MainWindow::on_actionCancel_triggered() {}
void MainWindow::on_actionEdit_config_triggered() {}
void MainWindow::on_actionWifi_triggered() {}
