#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class ConfigBlock;
class QLineEdit;

namespace Ui {
class ConfigBlockDialog;
}

// What the digits of one barcode scan say: the sticker's code is the
// module's 8-digit product number (4-digit product id, major, minor, a
// two-digit assembly of which only the last digit counts) followed by the
// 8-digit serial number.
struct ScanDecoding {
    bool complete = false; // 16 digits or more arrived
    int productId = 0;
    QString version; // "V1.2B"
    QString serial;
};
ScanDecoding decodeScan(const QString &digits);

// Asks for the module's identity from its sticker when no configuration
// block was found: module type, hardware version and serial number, typed
// in or read by a barcode scanner (which types 16 digits and Return into
// the module-type box).
class ConfigBlockDialog : public QDialog
{
    Q_OBJECT
public:
    ConfigBlockDialog(const QList<quint16> &productIds, QWidget *parent = nullptr);
    ~ConfigBlockDialog() override;

    bool isInputValid(int productId, QLineEdit *serialField, QLineEdit *versionField);

    // The block created on acceptance; the dialog does not own it.
    ConfigBlock *configBlock = nullptr;

public slots:
    void accept() override;
    bool eventFilter(QObject *target, QEvent *event) override;

private:
    Ui::ConfigBlockDialog *ui = nullptr;
    QString scanBuffer;
};
