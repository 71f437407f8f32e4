#pragma once

#include <QObject>
#include <QString>

#include <memory>

class GadgetLayer;
class GadgetLibrary;

// Switches the module's USB port between the mass-storage gadget (the eMMC
// exported to a host) and the RNDIS network gadget. Failures are logged and
// reported by the results only.
class UsbGadget : public QObject
{
    Q_OBJECT
public:
    // Uses the kernel's gadget configuration through libusbgx.
    explicit UsbGadget(QObject *parent = nullptr);
    UsbGadget(std::unique_ptr<GadgetLibrary> library, QObject *parent = nullptr);
    ~UsbGadget() override;

    bool initialized() const { return m_initialized; }
    // True while the mass storage is bound: a host may be writing the eMMC.
    bool massStorageEnabled() const { return m_massStorageEnabled; }

    // Kernel name of the eMMC user area (ModuleInformation::storageDevice()),
    // set before initMassStorage().
    void setStorageDevice(const QString &device) { m_storageDevice = device; }
    QString storageDevice() const { return m_storageDevice; }

    bool initMassStorage();
    bool setMassStorageAttrs(const QString &serial, const QString &productName, int productId);
    // Off succeeds only when the gadget could be unbound; the mass storage
    // then counts as enabled still.
    bool enableMassStorage(bool on);
    bool isMassStorageSafeToRemove();

    bool initRndis();
    bool setRndisAttrs(const QString &serial, const QString &productName, int productId);
    bool enableRndis(bool on);

private:
    QString errorText() const;

    bool m_initialized = false;
    bool m_massStorageEnabled = false;
    QString m_storageDevice;
    std::unique_ptr<GadgetLayer> m_layer;
};
