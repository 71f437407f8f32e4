/*
 * Puts a true-or-false interface over GadgetLayer, whose calls return 0 on success, and logs the
 * layer's error text when one fails. The constructor initialises the layer once; mass storage and
 * RNDIS then each have their own init, attribute and enable calls. m_initialized guards the two
 * init methods, and m_massStorageEnabled records whether the eMMC is still exported to a host.
 */
#include "usbgadget.h"

#include "gadgetlayer.h"
#include "gadgetlibrary.h"

#include <QDebug>

UsbGadget::UsbGadget(QObject *parent)
    : UsbGadget(createUsbgxLibrary(), parent)
{
}

UsbGadget::UsbGadget(std::unique_ptr<GadgetLibrary> library, QObject *parent)
    : QObject(parent)
    , m_layer(std::make_unique<GadgetLayer>(std::move(library)))
{
    // A failure leaves the object alive but inert: m_initialized stays false, and
    // initMassStorage() and initRndis() then refuse without calling the layer.
    if (m_layer->gadgetInit() != 0) {
        qDebug().noquote() << "USB Gadget: Error initalizing:" << errorText();
        return;
    }
    m_initialized = true;
}

// Defined here because unique_ptr needs the complete GadgetLayer type to delete it, and the header
// only declares that class.
UsbGadget::~UsbGadget() = default;

QString UsbGadget::errorText() const
{
    // The text comes from the layer, not from a stored result, so callers ask for it right after
    // the call that failed.
    return QString::fromUtf8(m_layer->gadgetStrError());
}

bool UsbGadget::initMassStorage()
{
    if (!m_initialized)
        return false;
    if (m_layer->msGadgetCreate() != 0) {
        qDebug().noquote() << "USB Gadget: Error initalizing Mass Storage:" << errorText();
        return false;
    }
    return true;
}

bool UsbGadget::setMassStorageAttrs(const QString &serial, const QString &productName, int productId)
{
    if (m_layer->msGadgetSetAttrs(serial.toUtf8(), productName.toUtf8(), productId) != 0) {
        qDebug().noquote() << "USB Gadget: Error setting Mass Storage Attributes:" << errorText();
        return false;
    }
    return true;
}

bool UsbGadget::enableMassStorage(bool on)
{
    if (on) {
        // The storage device is handed over here, on enabling; a later setStorageDevice() does not
        // reach the layer until the next enable.
        if (m_layer->msEnable(m_storageDevice.toUtf8()) != 0) {
            qDebug().noquote() << "USB Gadget: Error enabling Mass Storage" << errorText();
            return false;
        }
        qDebug() << "USB Gadget: Mass Storage enabled";
        m_massStorageEnabled = true;
        return true;
    }

    const int ret = m_layer->msDisable();
    if (ret != 0) {
        qDebug().noquote() << QStringLiteral("USB Gadget: Mass Storage disabled, ret %1").arg(ret) << errorText();
        // Still bound: the host keeps write access to the eMMC, so nothing
        // may treat the flash as free again.
        return false;
    }
    qDebug().noquote() << QStringLiteral("USB Gadget: Mass Storage disabled, ret %1").arg(ret);
    m_massStorageEnabled = false;
    return true;
}

bool UsbGadget::isMassStorageSafeToRemove()
{
    return m_layer->msIsSafeToRemove() != 0;
}

bool UsbGadget::initRndis()
{
    if (!m_initialized)
        return false;
    if (m_layer->rndisGadgetCreate() != 0) {
        qDebug().noquote() << "USB Gadget: Error initalizing RDNIS:" << errorText();
        return false;
    }
    return true;
}

bool UsbGadget::setRndisAttrs(const QString &serial, const QString &productName, int productId)
{
    if (m_layer->rndisGadgetSetAttrs(serial.toUtf8(), productName.toUtf8(), productId) != 0) {
        qDebug().noquote() << "USB Gadget: Error setting RNDIS Attributes:" << errorText();
        return false;
    }
    return true;
}

bool UsbGadget::enableRndis(bool on)
{
    if (on) {
        if (m_layer->rndisEnable() != 0) {
            qDebug().noquote() << "USB Gadget: Error enabling RNDIS" << errorText();
            return false;
        }
        qDebug() << "USB Gadget: RNDIS enabled";
        return true;
    }
    // Unlike mass storage, RNDIS leaves no flag behind, so a failed disable shows only in the
    // result.
    const bool ok = m_layer->rndisDisable() == 0;
    qDebug() << "USB Gadget: RNDIS disabled";
    return ok;
}
