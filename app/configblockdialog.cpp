/*
 * Scanned and typed input meet in the same three fields. eventFilter() collects digits sent to the
 * module-type box until Return, decodeScan() splits them, and the fields are filled from the
 * result. accept() then checks the fields through isInputValid() and creates configBlock only when
 * they pass; otherwise the dialog stays open.
 */
#include "configblockdialog.h"
#include "ui_configblockdialog.h"

#include "configblock.h"

#include <QDebug>
#include <QKeyEvent>
#include <QMessageBox>

// Splits by fixed position: "0012120112345678" gives product id 12, version "V1.2B" (the digit 1
// at index 7 becomes B) and serial "12345678". Digits after the sixteenth are ignored, and fewer
// than 16 leave complete false.
ScanDecoding decodeScan(const QString &digits)
{
    ScanDecoding result;
    if (digits.size() < 16)
        return result;
    result.complete = true;
    result.productId = digits.left(4).toInt();
    const int assembly = digits.at(7).digitValue();
    result.version = QStringLiteral("V%1.%2%3")
                         .arg(digits.at(4))
                         .arg(digits.at(5))
                         .arg(QChar(QLatin1Char('A').unicode() + (assembly < 0 ? 0 : assembly)));
    result.serial = digits.mid(8, 8);
    return result;
}

ConfigBlockDialog::ConfigBlockDialog(const QList<quint16> &productIds, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::ConfigBlockDialog)
{
    ui->setupUi(this);
    ui->moduleType->installEventFilter(this);

    // The first entry carries id 0, which isInputValid() rejects, so leaving it selected cannot
    // create a block.
    ui->moduleType->addItem(ConfigBlock::productNameTable().value(0), 0);
    for (quint16 id : productIds) {
        QString name;
        // Prototype names are looked up by their offset from PROTO_PRODUCT_ID, the others by the
        // id itself.
        if (ConfigBlock::isProtoProductId(id))
            name = ConfigBlock::protoProductNameTable().value(id - ConfigBlock::PROTO_PRODUCT_ID);
        else
            name = ConfigBlock::productNameTable().value(id);
        ui->moduleType->addItem(name, id);
    }
}

ConfigBlockDialog::~ConfigBlockDialog()
{
    delete ui;
}

bool ConfigBlockDialog::isInputValid(int productId, QLineEdit *serialField, QLineEdit *versionField)
{
    if (productId == 0)
        return false;
    if (!versionField->hasAcceptableInput())
        return false;
    const QString version = versionField->text();
    // The assembly letter sits at index 4, as in "V1.2B", so the length must be checked before
    // at(4).
    if (version.size() < 5)
        return false;
    const char assembly = version.at(4).toLatin1();
    if (!((assembly >= 'A' && assembly <= 'Z') || assembly == '#'))
        return false;
    if (!serialField->hasAcceptableInput())
        return false;
    bool ok = false;
    // ok turns false for text that is no number or overflows uint.
    const uint serial = serialField->text().toUInt(&ok, 10);
    return ok && ConfigBlock::isSerialValid(serial);
}

void ConfigBlockDialog::accept()
{
    const quint16 id = quint16(ui->moduleType->currentData().toUInt());
    if (isInputValid(id, ui->moduleSerial, ui->moduleVersion)) {
        configBlock = ConfigBlock::createUserConfigBlock(id, ui->moduleVersion->text(), ui->moduleSerial->text());
        QDialog::accept();
        return;
    }
    QMessageBox::critical(nullptr, tr("Config Block information not valid"),
                          tr("Please enter valid and complete Config Block data."), QMessageBox::Close);
}

bool ConfigBlockDialog::eventFilter(QObject *target, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(target, event);

    auto *keyEvent = static_cast<QKeyEvent *>(event);
    const int key = keyEvent->key();
    // Digits are only copied: the filter returns false for them, so the box still receives them.
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        scanBuffer.append(keyEvent->text());
    if (key != Qt::Key_Return)
        return false;

    qDebug().noquote() << "Detected return, cfgBlock:" << scanBuffer;
    const ScanDecoding scan = decodeScan(scanBuffer);
    // This also swallows a Return pressed in the box with no scan before it.
    if (!scan.complete) {
        // A misread: the next scan starts afresh, so two serial numbers
        // never mix. The Return must not accept half an identity.
        scanBuffer.clear();
        return true;
    }

    const int index = ui->moduleType->findData(scan.productId);
    // Cleared before the message box opens, so a rejected scan leaves no digits in front of the
    // next one.
    scanBuffer.clear();
    if (index < 0) {
        QMessageBox::critical(nullptr, tr("Config Block information not valid"),
                              tr("This product ID is not valid for the module Kelvane Flashcraft is running on."),
                              QMessageBox::Close);
        return true;
    }
    ui->moduleType->setCurrentIndex(index);
    ui->moduleVersion->setText(scan.version);
    ui->moduleSerial->setText(scan.serial);
    // The fields are filled by now, so Return may continue to its normal handling.
    return false;
}
