#pragma once

#include <QByteArray>
#include <QList>

#include <array>
#include <memory>

// What the USB gadget code needs from the kernel's gadget configuration file
// system, as a thin interface over the gadget library. The real
// implementation (UsbgxLibrary) is a one-to-one mapping onto libusbgx; tests
// put a scripted fake behind it, since configfs cannot be faked with a
// directory tree.
//
// Results are the library's error codes: 0 for success, a negative
// GadgetLibrary::Error otherwise.

namespace usbgadget {
// Opaque handles; each implementation decides what they point to.
struct State;
struct Gadget;
struct Function;
struct Config;
struct Udc;

struct GadgetAttrs {
    quint16 bcdUSB = 0;
    quint8 bDeviceClass = 0;
    quint8 bDeviceSubClass = 0;
    quint8 bDeviceProtocol = 0;
    quint8 bMaxPacketSize0 = 0;
    quint16 idVendor = 0;
    quint16 idProduct = 0;
    quint16 bcdDevice = 0;
};

struct GadgetStrings {
    QByteArray manufacturer;
    QByteArray product;
    QByteArray serial;
};

struct OsDescs {
    bool use = false;
    quint8 vendorCode = 0;
    QByteArray signature;
};

struct MsLunAttrs {
    int id = -1; // any free LUN number
    bool cdrom = false;
    bool readOnly = false;
    bool nofua = false;
    bool removable = false;
    QByteArray file;
};

struct MsFunctionAttrs {
    bool stall = false;
    QList<MsLunAttrs> luns;
};

using MacAddress = std::array<quint8, 6>;

struct NetFunctionAttrs {
    MacAddress devAddr{};
    MacAddress hostAddr{};
    QByteArray ifname; // empty: let the kernel choose
    int qmult = 0;
};
} // namespace usbgadget

class GadgetLibrary
{
public:
    // The library's error codes that the gadget code looks at.
    enum Error {
        ERROR_INVALID_PARAM = -3,
        ERROR_NOT_FOUND = -4,
        ERROR_EXIST = -6,
        ERROR_BUSY = -8,
        ERROR_PATH_TOO_LONG = -10,
    };

    virtual ~GadgetLibrary();

    virtual int init(const char *configfsPath, usbgadget::State **state) = 0;
    virtual void cleanup(usbgadget::State *state) = 0;
    virtual QByteArray errorText(int error) const = 0;

    // Null when no gadget of that name exists.
    virtual usbgadget::Gadget *getGadget(usbgadget::State *state, const char *name) = 0;
    virtual int createGadget(usbgadget::State *state, const char *name, const usbgadget::GadgetAttrs &attrs,
                             const usbgadget::GadgetStrings &strings, usbgadget::Gadget **gadget)
        = 0;
    virtual int setGadgetAttrs(usbgadget::Gadget *gadget, const usbgadget::GadgetAttrs &attrs) = 0;
    virtual int setGadgetStrings(usbgadget::Gadget *gadget, int language, const usbgadget::GadgetStrings &strings) = 0;
    virtual int setGadgetOsDescs(usbgadget::Gadget *gadget, const usbgadget::OsDescs &descs) = 0;

    virtual int createMsFunction(usbgadget::Gadget *gadget, const char *instance,
                                 const usbgadget::MsFunctionAttrs &attrs, usbgadget::Function **function)
        = 0;
    virtual int createRndisFunction(usbgadget::Gadget *gadget, const char *instance,
                                    const usbgadget::NetFunctionAttrs &attrs, usbgadget::Function **function)
        = 0;
    virtual int setInterfOsDesc(usbgadget::Function *function, const char *interfaceName, const char *compatibleId,
                                const char *subCompatibleId)
        = 0;

    virtual int createConfig(usbgadget::Gadget *gadget, int id, const char *label, const char *configuration,
                             usbgadget::Config **config)
        = 0;
    virtual int addConfigFunction(usbgadget::Config *config, const char *name, usbgadget::Function *function) = 0;
    virtual int setOsDescConfig(usbgadget::Gadget *gadget, usbgadget::Config *config) = 0;

    virtual int setMsLunFile(usbgadget::Function *function, int lun, const char *file) = 0;
    virtual int getMsLunReadOnly(usbgadget::Function *function, int lun, bool *readOnly) = 0;
    virtual int getMsLunFile(usbgadget::Function *function, int lun, QByteArray *file) = 0;

    // Binds to / unbinds from the default USB device controller.
    virtual int enableGadget(usbgadget::Gadget *gadget) = 0;
    virtual int disableGadget(usbgadget::Gadget *gadget) = 0;
    virtual int removeConfig(usbgadget::Config *config, bool recursive) = 0;
    virtual int removeFunction(usbgadget::Function *function, bool recursive) = 0;

    // The controller the gadget is bound to; null when it is not bound.
    virtual usbgadget::Udc *gadgetUdc(usbgadget::Gadget *gadget) = 0;
    virtual QByteArray udcName(usbgadget::Udc *udc) = 0;
};

// The libusbgx implementation.
std::unique_ptr<GadgetLibrary> createUsbgxLibrary();
