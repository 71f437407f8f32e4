#include "mainwindow.h"
#include "ui_mainwindow.h"

bool MainWindow::initialize()
{
    return false;
}

void MainWindow::updateTitle() {}
void MainWindow::updateModuleInfo() {}
bool MainWindow::restoreBootConfigBlock()
{
    return false;
}
void MainWindow::setHostName(const QString &) {}
