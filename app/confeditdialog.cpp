/*
 * The constructor mounts the partition and builds one tab per file, accept() saves through those
 * tabs, and the destructor unmounts. A failed mount leaves _mounted false and _tabs empty, so
 * accept() then writes no file and the destructor leaves the mount point alone.
 */
#include "confeditdialog.h"
#include "ui_confeditdialog.h"

#include "confeditdialogtab.h"
#include "processrunner.h"

#include <QDebug>
#include <QDir>
#include <QMessageBox>

#include <unistd.h>

namespace {
const char kBootDir[] = "/boot";
}

ConfEditDialog::ConfEditDialog(const QString &partition, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::ConfEditDialog)
{
    const QString boot = QString::fromLatin1(kBootDir);
    // mount needs an existing directory to attach to.
    if (!QDir(boot).exists())
        QDir().mkpath(boot);

    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    ui->tabWidget->clear();

    ProcessSpec mount;
    mount.program = QStringLiteral("mount");
    mount.arguments = QStringList{QStringLiteral("-t"), QStringLiteral("vfat"), partition, boot};
    const ProcessResult result = runProcess(mount);
    if (!result.succeeded()) {
        qDebug().noquote() << failureText(QStringLiteral("Mounting %1 at %2 failed").arg(partition, boot), result);
        QMessageBox::critical(this, tr("Error"), tr("Error mounting boot partition"), QMessageBox::Close);
        return;
    }
    _mounted = true;

    const QStringList files = {QStringLiteral("config.txt"), QStringLiteral("cmdline.txt")};
    for (const QString &name : files) {
        // Created without a parent: addTab() hands ownership to the tab widget, so _tabs only
        // borrows the pointers.
        auto *tab = new ConfEditDialogTab(boot + QLatin1Char('/') + name);
        ui->tabWidget->addTab(tab, name);
        _tabs.append(tab);
    }
}

ConfEditDialog::~ConfEditDialog()
{
    delete ui;
    // The tabs still exist here, but each closed its file after reading, so none keeps the mount
    // busy.
    if (_mounted) {
        ProcessSpec umount;
        umount.program = QStringLiteral("umount");
        umount.arguments = QStringList{QString::fromLatin1(kBootDir)};
        const ProcessResult result = runProcess(umount);
        if (!result.succeeded())
            qDebug().noquote() << failureText(QStringLiteral("Unmounting /boot failed"), result);
    }
}

void ConfEditDialog::accept()
{
    bool wrote = false;
    for (ConfEditDialogTab *tab : qAsConst(_tabs)) {
        QString error;
        bool written = false;
        // A written tab clears its modified flag, so Ok after a failure does not write it again.
        if (!tab->writeIfModified(&error, &written)) {
            // Earlier tabs have already replaced their files; flush them now, since the user may
            // cancel next.
            if (wrote)
                ::sync();
            QMessageBox::critical(this, tr("Error"), tr("Error writing %1: %2").arg(tab->fileName(), error),
                                  QMessageBox::Close);
            return;
        }
        wrote = wrote || written;
    }
    ::sync();
    QDialog::accept();
}
