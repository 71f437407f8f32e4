/*
 * Shows the window's state and its boxes: the spinner with its background-task line, a busy
 * dialog, mount errors, yes/no questions, the licence and the exit menu. setBackgroundTask() keeps
 * the status value, the spinner and the label in step, so changes to any of them belong there. The
 * exit menu ends the event loop with a code that carries the user's choice.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "scrolltextdialog.h"
#include "shutdown.h"

#include <QCoreApplication>
#include <QFile>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>

void MainWindow::setBackgroundTask(bool active, const QString &text)
{
    // The new status is derived from the old one, so it is updated on both paths, before the
    // widgets. The text is used only when a task becomes active.
    status = nextStatusForBackgroundTask(status, active);
    if (active) {
        ui->waitingSpinner->start();
        ui->labelBackgroundTask->setText(text);
    } else {
        ui->waitingSpinner->stop();
        ui->labelBackgroundTask->setText(QString());
    }
}

void MainWindow::showWaiting()
{
    show();
    setBackgroundTask(true, tr("Waiting for external media or network..."));
}

void MainWindow::showProgressDialog(const QString &text)
{
    // Minimum and maximum are both 0, which makes Qt show a busy bar instead of a percentage.
    // Without a cancel button, and with flags that ask for a title but no close button, the dialog
    // offers the user no button to dismiss it.
    progressDialog = new QProgressDialog(text, QString(), 0, 0, this);
    progressDialog->setCancelButton(nullptr);
    progressDialog->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    progressDialog->setModal(true);
    progressDialog->show();
}

void MainWindow::errorMounting(QString blockdev)
{
    m_mountErrorBoxes.show(
        [&] {
            QMessageBox::critical(this, tr("Error mounting"), tr("Error mounting external device (%1)").arg(blockdev),
                                  QMessageBox::Close);
        },
        QStringLiteral("error mounting \"%1\"").arg(blockdev));
}

// Blocks until the user has answered. The reply goes out through the pointer, which may be null
// when the caller does not need it; Escape counts as No.
void MainWindow::onQuery(QString msg, QString title, QMessageBox::StandardButton *answer)
{
    const QMessageBox::StandardButton pressed
        = QMessageBox::question(this, title, msg, QMessageBox::Yes | QMessageBox::No);
    if (answer)
        *answer = pressed;
}

void MainWindow::on_actionShowLicense_triggered()
{
    QByteArray bytes;
    QFile file(QStringLiteral(":/LICENSE.txt"));
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    // The text ends at the first NUL byte: "abc" followed by two NULs is cut from 5 bytes to 3.
    // Without a NUL, indexOf() gives -1 and the text stays whole. A file that could not be opened
    // leaves an empty dialog.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);

    ScrollTextDialog dialog(tr("License"), QString::fromUtf8(bytes), QDialogButtonBox::Ok);
    dialog.setDefaultButton(QDialogButtonBox::Ok);
    dialog.exec();
}

void MainWindow::on_actionCancel_triggered()
{
    QMessageBox box(QMessageBox::Information, tr("Exit Kelvane Flashcraft"),
                    tr("Do you want to power off or reboot the module?"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
    // The text must be set before the shortcut: setText() replaces the shortcut with the one of
    // its "&" letter, which would undo a plain "p" set earlier.
    box.button(QMessageBox::Yes)->setText(tr("&Power off"));
    box.button(QMessageBox::Yes)->setShortcut(QKeySequence(QStringLiteral("p")));
    box.button(QMessageBox::No)->setText(tr("&Reboot"));
    box.button(QMessageBox::No)->setShortcut(QKeySequence(QStringLiteral("r")));
    box.button(QMessageBox::Cancel)->setText(tr("Return to &menu"));
    box.button(QMessageBox::Cancel)->setShortcut(QKeySequence(QStringLiteral("m")));

    // Yes stands for power off and No for reboot. Cancel and Escape reach the default branch and
    // leave the window open.
    switch (box.exec()) {
    case QMessageBox::Yes:
        close();
        QCoreApplication::exit(ExitPowerOff);
        break;
    case QMessageBox::No:
        close();
        QCoreApplication::exit(ExitReboot);
        break;
    default:
        break;
    }
}

void MainWindow::on_actionEdit_config_triggered() {}

void MainWindow::on_actionWifi_triggered() {}
