#pragma once

#include "gadgetlibrary.h"

#include <QByteArray>

#include <memory>

// The two USB gadgets of the module, built in the kernel's gadget
// configuration file system: "gms", a mass-storage device exporting the
// eMMC user area and both boot areas, and "grndis", an RNDIS network link.
// Both use the default USB device controller, so at most one is bound.
//
// Results are 0 for success and -1 for failure unless said otherwise; the
// library's error code of the last call is kept for gadgetStrError().
class GadgetLayer
{
public:
    static constexpr const char *CONFIGFS_PATH = "/sys/kernel/config";
    static constexpr int LANGUAGE_US_ENGLISH = 0x409;
    static constexpr int MS_LUN_COUNT = 3;
    // The kernel takes a LUN's file name in one page, terminating NUL included.
    static constexpr int LUN_PATH_BUFFER = 4096;

    explicit GadgetLayer(std::unique_ptr<GadgetLibrary> library);
    ~GadgetLayer();
    GadgetLayer(const GadgetLayer &) = delete;
    GadgetLayer &operator=(const GadgetLayer &) = delete;

    int gadgetInit();
    QByteArray gadgetStrError() const;
    // Releases the library state; the gadgets stay in configfs.
    void gadgetCleanup();

    // Finding a gadget left from an earlier run counts as success.
    int msGadgetCreate();
    int msGadgetSetAttrs(const QByteArray &serial, const QByteArray &product, int productId);
    // Exports "/dev/" + storageDevice and its two boot areas and binds the
    // gadget.
    int msEnable(const QByteArray &storageDevice);
    int msDisable();
    // 1 when the host has let go of the mass storage, 0 otherwise.
    int msIsSafeToRemove();
    QByteArray msGetLun0File();

    int rndisGadgetCreate();
    int rndisGadgetSetAttrs(const QByteArray &serial, const QByteArray &product, int productId);
    int rndisEnable();
    int rndisDisable();

    // 0 when no host is connected to the controller ("not attached"), 1
    // otherwise, also when its state cannot be read.
    int gadgetUdcAttached(usbgadget::Udc *udc);

    // The records written to the gadgets, as they stand now.
    usbgadget::GadgetAttrs msAttrs() const { return m_msAttrs; }
    usbgadget::GadgetAttrs rndisAttrs() const { return m_rndisAttrs; }
    usbgadget::GadgetStrings strings() const { return m_strings; }

private:
    int failed(int error);
    int succeeded();
    int setAttrs(usbgadget::Gadget *gadget, usbgadget::GadgetAttrs *attrs, const QByteArray &serial,
                 const QByteArray &product, int productId);
    // Binds the gadget and returns the library's error code; a busy
    // controller is fine only when it is this gadget that holds it.
    int bind(usbgadget::Gadget *gadget);
    void removeMsFunction();

    std::unique_ptr<GadgetLibrary> m_library;
    usbgadget::State *m_state = nullptr;
    usbgadget::Gadget *m_msGadget = nullptr;
    usbgadget::Gadget *m_rndisGadget = nullptr;
    usbgadget::Function *m_msFunction = nullptr;
    usbgadget::Config *m_msConfig = nullptr;
    usbgadget::Function *m_rndisFunction = nullptr;
    int m_lastError = 0;

    usbgadget::GadgetAttrs m_msAttrs;
    usbgadget::GadgetAttrs m_rndisAttrs;
    usbgadget::GadgetStrings m_strings;
};
