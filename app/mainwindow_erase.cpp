#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::on_actionEraseModule_triggered() {}
void MainWindow::discardBlockdev() {}
void MainWindow::eraseMtd() {}
void MainWindow::discardOrEraseFinished() {}
void MainWindow::discardOrEraseError(QString) {}
void MainWindow::on_actionUsbMassStorage_triggered(bool) {}
void MainWindow::on_actionUsbRndis_triggered(bool) {}
