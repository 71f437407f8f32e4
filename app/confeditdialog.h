#pragma once

#include <QDialog>
#include <QList>
#include <QString>

namespace Ui {
class ConfEditDialog;
}
class ConfEditDialogTab;

// Edits "config.txt" and "cmdline.txt" of a FAT boot partition, mounted at
// "/boot" for the dialog's lifetime. Ok writes the tabs the user changed and
// stays open, naming the file, when one cannot be written.
class ConfEditDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ConfEditDialog(const QString &partition, QWidget *parent = nullptr);
    ~ConfEditDialog() override;

    QList<ConfEditDialogTab *> tabs() const { return _tabs; }

public slots:
    void accept() override;

private:
    Ui::ConfEditDialog *ui;
    QList<ConfEditDialogTab *> _tabs;
    // Unmounted at the end only when this dialog mounted it.
    bool _mounted = false;
};
