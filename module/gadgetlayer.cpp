/*
 * Drives two USB gadgets through GadgetLibrary: one exports the eMMC areas as disks, the other
 * offers an RNDIS link. gadgetInit() must succeed first, since both create calls need the state it
 * obtains; the attribute, enable and disable calls then work on the gadget handle that creation
 * leaves behind. Most operations end in failed() or succeeded(), which turn a library code into -1
 * or 0 and keep it for gadgetStrError(). The mass-storage function is built on each enable and
 * removed on disable, whereas the RNDIS function is built once, together with its gadget.
 */
#include "gadgetlayer.h"

#include "buildsettings.h"
#include "configblock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

usbgadget::GadgetAttrs initialAttrs()
{
    usbgadget::GadgetAttrs a;
    a.bcdUSB = 0x0200;
    a.bDeviceClass = 0;
    a.bDeviceSubClass = 0;
    a.bDeviceProtocol = 0;
    a.bMaxPacketSize0 = 64;
    a.idVendor = quint16(ZARN_USB_VENDOR_ID);
    a.idProduct = 0x4000;
    a.bcdDevice = 0x0001;
    return a;
}

usbgadget::MacAddress ouiAddress(quint8 b3, quint8 b4, quint8 b5)
{
    // The 24-bit prefix is split high byte first and the casts drop the rest: 0x123456 gives 0x12,
    // 0x34, 0x56, followed by the three bytes passed in.
    const quint32 oui = ConfigBlock::macOuiList.at(0);
    return {quint8(oui >> 16), quint8(oui >> 8), quint8(oui), b3, b4, b5};
}

// Indexed by LUN number, like the array below: with storageDevice "mmcblk0", LUN 1 becomes
// "/dev/mmcblk0boot0".
const char *const lunSuffixes[GadgetLayer::MS_LUN_COUNT] = {"", "boot0", "boot1"};
// Only placeholders for creating the function; msEnable() replaces each with a path built from
// storageDevice before it binds the gadget.
const char *const lunInitialFiles[GadgetLayer::MS_LUN_COUNT] = {"/dev/emmc", "/dev/emmc-boot0", "/dev/emmc-boot1"};

} // namespace

GadgetLayer::GadgetLayer(std::unique_ptr<GadgetLibrary> library)
    : m_library(std::move(library))
    , m_msAttrs(initialAttrs())
    , m_rndisAttrs(initialAttrs())
    , m_strings{"Kelvane", "Kelvane Module", "00000000"}
{
}

GadgetLayer::~GadgetLayer()
{
    // The destructor body runs before the members are destroyed, so m_library still exists to
    // release its state.
    gadgetCleanup();
}

int GadgetLayer::failed(int error)
{
    m_lastError = error;
    return -1;
}

int GadgetLayer::succeeded()
{
    m_lastError = 0;
    return 0;
}

int GadgetLayer::gadgetInit()
{
    const int r = m_library->init(CONFIGFS_PATH, &m_state);
    if (r != 0) {
        // Whatever a failed init left here must not reach cleanup(), and a null state makes the
        // create calls refuse to run.
        m_state = nullptr;
        return failed(r);
    }
    return succeeded();
}

QByteArray GadgetLayer::gadgetStrError() const
{
    return m_library->errorText(m_lastError);
}

void GadgetLayer::gadgetCleanup()
{
    // The check makes a second call harmless, for instance an explicit cleanup followed by the
    // destructor.
    if (m_state)
        m_library->cleanup(m_state);
    m_state = nullptr;
    // These handles were obtained through the state just released; null makes later calls fail
    // with ERROR_INVALID_PARAM instead of passing them on.
    m_msGadget = nullptr;
    m_rndisGadget = nullptr;
    m_msFunction = nullptr;
    m_msConfig = nullptr;
    m_rndisFunction = nullptr;
}

int GadgetLayer::msGadgetCreate()
{
    if (!m_state)
        return failed(GadgetLibrary::ERROR_INVALID_PARAM);
    // A gadget that is found keeps its present attributes and strings until msGadgetSetAttrs()
    // writes new ones.
    m_msGadget = m_library->getGadget(m_state, "gms");
    if (m_msGadget)
        return succeeded();
    const int r = m_library->createGadget(m_state, "gms", m_msAttrs, m_strings, &m_msGadget);
    if (r != 0) {
        m_msGadget = nullptr;
        return failed(r);
    }
    return succeeded();
}

int GadgetLayer::setAttrs(usbgadget::Gadget *gadget, usbgadget::GadgetAttrs *attrs, const QByteArray &serial,
                          const QByteArray &product, int productId)
{
    // The strings are one record for both gadgets: the later call wins for
    // both, which is fine since both carry the same module's identity.
    m_strings.serial = serial;
    m_strings.product = product;
    // The module's number is added to the base ID: 55 (0x37) gives 0x4037.
    attrs->idProduct = quint16(0x4000 + productId);
    // Checked only after the records are updated: a call made before the gadget exists returns -1,
    // yet the create call will use the new values.
    if (!gadget)
        return failed(GadgetLibrary::ERROR_INVALID_PARAM);
    int r = m_library->setGadgetAttrs(gadget, *attrs);
    if (r != 0)
        return failed(r);
    r = m_library->setGadgetStrings(gadget, LANGUAGE_US_ENGLISH, m_strings);
    if (r != 0)
        return failed(r);
    return succeeded();
}

int GadgetLayer::msGadgetSetAttrs(const QByteArray &serial, const QByteArray &product, int productId)
{
    return setAttrs(m_msGadget, &m_msAttrs, serial, product, productId);
}

int GadgetLayer::bind(usbgadget::Gadget *gadget)
{
    if (!gadget)
        return GadgetLibrary::ERROR_INVALID_PARAM;
    const int r = m_library->enableGadget(gadget);
    // The controller is busy both when this gadget is bound already and when
    // another gadget holds it; only the first means the gadget is enabled.
    if (r == GadgetLibrary::ERROR_BUSY && m_library->gadgetUdc(gadget))
        return 0;
    return r;
}

int GadgetLayer::msEnable(const QByteArray &storageDevice)
{
    if (!m_msGadget)
        return failed(GadgetLibrary::ERROR_INVALID_PARAM);

    // Describes all three LUNs up front, since the function is created with its LUNs in one call.
    usbgadget::MsFunctionAttrs attrs;
    attrs.stall = false;
    for (int i = 0; i < MS_LUN_COUNT; ++i) {
        usbgadget::MsLunAttrs lun;
        lun.id = -1;
        lun.cdrom = false;
        lun.readOnly = false;
        lun.nofua = false;
        // A removable LUN lets the host eject the medium, which empties the file name that
        // msIsSafeToRemove() looks at.
        lun.removable = true;
        lun.file = lunInitialFiles[i];
        attrs.luns.append(lun);
    }

    usbgadget::Function *function = nullptr;
    usbgadget::Config *config = nullptr;
    // Each step runs only while r is 0, so r ends up holding the first error, and a handle that is
    // still null shows the clean-up below that nothing was created for it.
    int r = m_library->createMsFunction(m_msGadget, "emmc", attrs, &function);
    if (r == 0)
        r = m_library->createConfig(m_msGadget, 1, "ms", "Mass Storage", &config);
    if (r == 0)
        r = m_library->addConfigFunction(config, "msf", function);
    // The LUNs get their real files before the gadget is bound, so the host never sees the initial
    // ones.
    for (int i = 0; r == 0 && i < MS_LUN_COUNT; ++i) {
        const QByteArray path = "/dev/" + storageDevice + lunSuffixes[i];
        // Longer names would not fit the kernel's buffer; a cut name could
        // name another device.
        if (path.size() >= LUN_PATH_BUFFER)
            r = GadgetLibrary::ERROR_PATH_TOO_LONG;
        else
            r = m_library->setMsLunFile(function, i, path.constData());
    }
    if (r == 0)
        r = bind(m_msGadget);
    if (r == 0) {
        // The members are set only after everything worked, so a non-null m_msFunction means a
        // complete, bound function.
        m_msFunction = function;
        m_msConfig = config;
        return succeeded();
    }
    // What a failed attempt created goes again: a function left behind
    // would make every later attempt fail because it exists.
    if (config)
        m_library->removeConfig(config, true);
    if (function)
        m_library->removeFunction(function, true);
    // Results of the removals are ignored, so the reported error is the one that stopped the
    // set-up.
    return failed(r);
}

void GadgetLayer::removeMsFunction()
{
    // The configuration goes first because it links to the function, and configfs refuses to
    // remove a function that is still linked.
    if (m_msConfig)
        m_library->removeConfig(m_msConfig, true);
    if (m_msFunction)
        m_library->removeFunction(m_msFunction, true);
    m_msConfig = nullptr;
    m_msFunction = nullptr;
}

int GadgetLayer::msDisable()
{
    if (!m_msGadget)
        return failed(GadgetLibrary::ERROR_INVALID_PARAM);
    // Unbinding comes before removal. If it fails, the handles are kept, so a later call can try
    // again.
    const int r = m_library->disableGadget(m_msGadget);
    if (r != 0)
        return failed(r);
    removeMsFunction();
    return succeeded();
}

int GadgetLayer::gadgetUdcAttached(usbgadget::Udc *udc)
{
    const QByteArray name = udc ? m_library->udcName(udc) : QByteArray();
    if (name.isEmpty())
        return 1;
    char path[256];
    const int n = snprintf(path, sizeof(path), "/sys/class/udc/%s/state", name.constData());
    // snprintf returns the length it needed, so a value of 256 or more means the path was cut and
    // would name the wrong file.
    if (n < 0 || size_t(n) >= sizeof(path))
        return 1;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    char state[129];
    // At most 128 of the 129 zeroed bytes are filled, which leaves a terminating NUL for strncmp.
    memset(state, 0, sizeof(state));
    ssize_t got;
    do {
        got = ::read(fd, state, 128);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0)
        return 1;
    // Comparing only the first 12 characters ignores the line end that sysfs appends; "configured"
    // and other states give 1.
    return strncmp(state, "not attached", 12) == 0 ? 0 : 1;
}

int GadgetLayer::msIsSafeToRemove()
{
    usbgadget::Udc *udc = m_msGadget ? m_library->gadgetUdc(m_msGadget) : nullptr;
    if (!udc)
        return 0;
    // A detached host cannot write any more, so the LUNs need no look in this case.
    if (gadgetUdcAttached(udc) == 0)
        return 1;
    // Without the function the LUNs cannot be looked at; not knowing counts
    // as not safe, the user is asked then.
    if (!m_msFunction)
        return 0;
    for (int lun = 0; lun < MS_LUN_COUNT; ++lun) {
        bool readOnly = false;
        if (m_library->getMsLunReadOnly(m_msFunction, lun, &readOnly) != 0)
            return 0;
        // The host cannot write to a read-only LUN, so a file still set there does no harm.
        if (readOnly)
            continue;
        // The host's eject empties the file name; one still set means the
        // host may still write to that disk.
        QByteArray file;
        if (m_library->getMsLunFile(m_msFunction, lun, &file) != 0 || !file.isEmpty())
            return 0;
    }
    return 1;
}

QByteArray GadgetLayer::msGetLun0File()
{
    QByteArray file;
    // An empty result can mean failure or an ejected disk; gadgetStrError() tells them apart, as
    // the error is recorded here too.
    if (!m_msFunction) {
        failed(GadgetLibrary::ERROR_INVALID_PARAM);
        return file;
    }
    const int r = m_library->getMsLunFile(m_msFunction, 0, &file);
    if (r != 0)
        failed(r);
    else
        succeeded();
    return file;
}

int GadgetLayer::rndisGadgetCreate()
{
    if (!m_state)
        return failed(GadgetLibrary::ERROR_INVALID_PARAM);
    // A gadget that is found is taken with the function and configuration it has; m_rndisFunction
    // is not filled in then.
    m_rndisGadget = m_library->getGadget(m_state, "grndis");
    if (m_rndisGadget)
        return succeeded();

    int r = m_library->createGadget(m_state, "grndis", m_rndisAttrs, m_strings, &m_rndisGadget);
    if (r != 0) {
        m_rndisGadget = nullptr;
        return failed(r);
    }
    // Microsoft OS descriptors let Windows choose its RNDIS driver by itself: it reads the
    // signature first, then uses vendorCode to request the compatible ID set further down.
    usbgadget::OsDescs descs;
    descs.use = true;
    descs.vendorCode = 0xcd;
    descs.signature = "MSFT100";
    r = m_library->setGadgetOsDescs(m_rndisGadget, descs);
    if (r != 0)
        return failed(r);

    usbgadget::NetFunctionAttrs net;
    // The two ends of the link need different addresses, so they differ in the last byte.
    net.devAddr = ouiAddress(0xFF, 0xFF, 0xFF);
    net.hostAddr = ouiAddress(0xFF, 0xFF, 0xFE);
    net.qmult = 5;
    r = m_library->createRndisFunction(m_rndisGadget, "usb0", net, &m_rndisFunction);
    if (r != 0) {
        m_rndisFunction = nullptr;
        return failed(r);
    }
    r = m_library->setInterfOsDesc(m_rndisFunction, "rndis", "RNDIS", "5162001");
    if (r != 0)
        return failed(r);
    usbgadget::Config *config = nullptr;
    r = m_library->createConfig(m_rndisGadget, 1, "RNDIS", "RNDIS", &config);
    if (r != 0)
        return failed(r);
    r = m_library->addConfigFunction(config, "RNDIS Function", m_rndisFunction);
    if (r != 0)
        return failed(r);
    // Comes last because the OS descriptors refer to a configuration that must already exist.
    r = m_library->setOsDescConfig(m_rndisGadget, config);
    if (r != 0)
        return failed(r);
    return succeeded();
}

int GadgetLayer::rndisGadgetSetAttrs(const QByteArray &serial, const QByteArray &product, int productId)
{
    return setAttrs(m_rndisGadget, &m_rndisAttrs, serial, product, productId);
}

int GadgetLayer::rndisEnable()
{
    const int r = bind(m_rndisGadget);
    return r != 0 ? failed(r) : succeeded();
}

int GadgetLayer::rndisDisable()
{
    if (!m_rndisGadget)
        return failed(GadgetLibrary::ERROR_INVALID_PARAM);
    // Only unbinds: function and configuration stay in place, so rndisEnable() merely has to bind
    // again.
    const int r = m_library->disableGadget(m_rndisGadget);
    return r != 0 ? failed(r) : succeeded();
}
