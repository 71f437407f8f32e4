#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::imageListUpdated() {}
void MainWindow::on_list_itemSelectionChanged() {}
void MainWindow::on_list_currentItemChanged() {}
void MainWindow::updateSpaceInfo() {}
QList<QListWidgetItem *> MainWindow::checkedItems() const
{
    return {};
}
QListWidgetItem *MainWindow::findItemByName(const QVariant &) const
{
    return nullptr;
}
