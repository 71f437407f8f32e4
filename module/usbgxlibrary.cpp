/*
 * Implements the GadgetLibrary interface on top of libusbgx, which sets up USB gadgets through the
 * kernel's configfs. Each method casts the opaque usbgadget handles back to the library's
 * pointers, copies the attributes into the library's own structs, makes one main call and passes
 * its integer result on unchanged. The class keeps no state of its own: whatever lasts between
 * calls lives behind the handles, beginning with the State that init() hands out and cleanup()
 * releases. Callers see only the interface, through createUsbgxLibrary().
 */
#include "gadgetlibrary.h"

#include <usbg/function/ms.h>
#include <usbg/function/net.h>
#include <usbg/usbg.h>

#include <cstdlib>
#include <cstring>
#include <vector>

// Results of the library reach the caller as plain integers without translation, so each code that
// the interface names must have the same number on both sides. A mismatch stops the build here
// instead of turning one error into another at run time.
static_assert(int(GadgetLibrary::ERROR_INVALID_PARAM) == int(USBG_ERROR_INVALID_PARAM), "error codes must match the library's");
static_assert(int(GadgetLibrary::ERROR_NOT_FOUND) == int(USBG_ERROR_NOT_FOUND), "error codes must match the library's");
static_assert(int(GadgetLibrary::ERROR_EXIST) == int(USBG_ERROR_EXIST), "error codes must match the library's");
static_assert(int(GadgetLibrary::ERROR_BUSY) == int(USBG_ERROR_BUSY), "error codes must match the library's");
static_assert(int(GadgetLibrary::ERROR_PATH_TOO_LONG) == int(USBG_ERROR_PATH_TOO_LONG), "error codes must match the library's");

GadgetLibrary::~GadgetLibrary() = default;

namespace {

// The handles are the library's own pointers under another name.
template<typename To, typename From>
To *as(From *p)
{
    // Nothing is converted or checked: a handle is only valid when cast back to the type it came
    // from, and the compiler accepts a wrong pair without complaint. A null pointer stays null, so
    // the callers' null checks still work.
    return reinterpret_cast<To *>(p);
}

// The library's structs take non-const char pointers for texts it only
// reads; these point into QByteArrays that outlive the call.
char *text(const QByteArray &bytes)
{
    return const_cast<char *>(bytes.constData());
}

usbg_gadget_attrs toUsbg(const usbgadget::GadgetAttrs &a)
{
    // The struct starts out uninitialised, so each field has to be assigned here; one left out
    // would reach the kernel with a random value.
    usbg_gadget_attrs attrs;
    attrs.bcdUSB = a.bcdUSB;
    attrs.bDeviceClass = a.bDeviceClass;
    attrs.bDeviceSubClass = a.bDeviceSubClass;
    attrs.bDeviceProtocol = a.bDeviceProtocol;
    attrs.bMaxPacketSize0 = a.bMaxPacketSize0;
    attrs.idVendor = a.idVendor;
    attrs.idProduct = a.idProduct;
    attrs.bcdDevice = a.bcdDevice;
    return attrs;
}

usbg_gadget_strs toUsbg(const usbgadget::GadgetStrings &s)
{
    usbg_gadget_strs strs;
    // Only pointers are stored, so the result may be used no longer than the GadgetStrings passed
    // in, and those must not be changed meanwhile.
    strs.manufacturer = text(s.manufacturer);
    strs.product = text(s.product);
    strs.serial = text(s.serial);
    return strs;
}

class UsbgxLibrary : public GadgetLibrary
{
public:
    int init(const char *configfsPath, usbgadget::State **state) override
    {
        // Starts as null, so that the caller's state is null too when usbg_init() fails before
        // setting it.
        usbg_state *s = nullptr;
        const int r = usbg_init(configfsPath, &s);
        *state = as<usbgadget::State>(s);
        return r;
    }

    void cleanup(usbgadget::State *state) override { usbg_cleanup(as<usbg_state>(state)); }

    // Accepts the integer that the other methods return; the text is copied into the QByteArray,
    // so the caller need not care who owns it.
    QByteArray errorText(int error) const override { return QByteArray(usbg_strerror(usbg_error(error))); }

    usbgadget::Gadget *getGadget(usbgadget::State *state, const char *name) override
    {
        return as<usbgadget::Gadget>(usbg_get_gadget(as<usbg_state>(state), name));
    }

    int createGadget(usbgadget::State *state, const char *name, const usbgadget::GadgetAttrs &attrs,
                     const usbgadget::GadgetStrings &strings, usbgadget::Gadget **gadget) override
    {
        const usbg_gadget_attrs a = toUsbg(attrs);
        // Both structs are locals that borrow from the arguments; they have to last only until
        // usbg_create_gadget() returns.
        const usbg_gadget_strs s = toUsbg(strings);
        usbg_gadget *g = nullptr;
        const int r = usbg_create_gadget(as<usbg_state>(state), name, &a, &s, &g);
        *gadget = as<usbgadget::Gadget>(g);
        return r;
    }

    int setGadgetAttrs(usbgadget::Gadget *gadget, const usbgadget::GadgetAttrs &attrs) override
    {
        const usbg_gadget_attrs a = toUsbg(attrs);
        return usbg_set_gadget_attrs(as<usbg_gadget>(gadget), &a);
    }

    int setGadgetStrings(usbgadget::Gadget *gadget, int language, const usbgadget::GadgetStrings &strings) override
    {
        const usbg_gadget_strs s = toUsbg(strings);
        return usbg_set_gadget_strs(as<usbg_gadget>(gadget), language, &s);
    }

    int setGadgetOsDescs(usbgadget::Gadget *gadget, const usbgadget::OsDescs &descs) override
    {
        usbg_gadget_os_descs d;
        d.use = descs.use;
        d.b_vendor_code = descs.vendorCode;
        d.qw_sign = text(descs.signature);
        return usbg_set_gadget_os_descs(as<usbg_gadget>(gadget), &d);
    }

    int createMsFunction(usbgadget::Gadget *gadget, const char *instance, const usbgadget::MsFunctionAttrs &attrs,
                         usbgadget::Function **function) override
    {
        // Sized in full before the loop, because lunPointers keeps the addresses of its elements.
        // Growing it with push_back could move the elements and leave those pointers dangling.
        std::vector<usbg_f_ms_lun_attrs> luns(size_t(attrs.luns.size()));
        std::vector<usbg_f_ms_lun_attrs *> lunPointers;
        for (int i = 0; i < attrs.luns.size(); ++i) {
            const usbgadget::MsLunAttrs &l = attrs.luns.at(i);
            luns[size_t(i)].id = l.id;
            luns[size_t(i)].cdrom = l.cdrom;
            luns[size_t(i)].ro = l.readOnly;
            luns[size_t(i)].nofua = l.nofua;
            luns[size_t(i)].removable = l.removable;
            luns[size_t(i)].file = l.file.constData();
            lunPointers.push_back(&luns[size_t(i)]);
        }
        // The library takes an array of pointers with a null at its end. For two LUNs, lunPointers
        // has three entries while nluns below is 2, since the end mark is not counted.
        lunPointers.push_back(nullptr);
        usbg_f_ms_attrs a;
        a.stall = attrs.stall;
        a.nluns = int(attrs.luns.size());
        a.luns = lunPointers.data();
        usbg_function *f = nullptr;
        const int r = usbg_create_function(as<usbg_gadget>(gadget), USBG_F_MASS_STORAGE, instance, &a, &f);
        *function = as<usbgadget::Function>(f);
        return r;
    }

    int createRndisFunction(usbgadget::Gadget *gadget, const char *instance, const usbgadget::NetFunctionAttrs &attrs,
                            usbgadget::Function **function) override
    {
        usbg_f_net_attrs a;
        // An Ethernet address has six octets; devAddr and hostAddr must each hold at least that
        // many, as the copy does not check their size.
        memcpy(a.dev_addr.ether_addr_octet, attrs.devAddr.data(), 6);
        memcpy(a.host_addr.ether_addr_octet, attrs.hostAddr.data(), 6);
        // An empty name becomes a null pointer, which the library can tell apart from a name that
        // was given.
        a.ifname = attrs.ifname.isEmpty() ? nullptr : attrs.ifname.constData();
        a.qmult = attrs.qmult;
        usbg_function *f = nullptr;
        const int r = usbg_create_function(as<usbg_gadget>(gadget), USBG_F_RNDIS, instance, &a, &f);
        *function = as<usbgadget::Function>(f);
        return r;
    }

    int setInterfOsDesc(usbgadget::Function *function, const char *interfaceName, const char *compatibleId,
                        const char *subCompatibleId) override
    {
        usbg_function_os_desc d;
        d.compatible_id = const_cast<char *>(compatibleId);
        d.sub_compatible_id = const_cast<char *>(subCompatibleId);
        return usbg_set_interf_os_desc(as<usbg_function>(function), interfaceName, &d);
    }

    int createConfig(usbgadget::Gadget *gadget, int id, const char *label, const char *configuration,
                     usbgadget::Config **config) override
    {
        usbg_config_strs s;
        s.configuration = const_cast<char *>(configuration);
        usbg_config *c = nullptr;
        // The null argument stands for the configuration's attributes, which are left at their
        // defaults; only the label and the descriptive string are set.
        const int r = usbg_create_config(as<usbg_gadget>(gadget), id, label, nullptr, &s, &c);
        *config = as<usbgadget::Config>(c);
        return r;
    }

    int addConfigFunction(usbgadget::Config *config, const char *name, usbgadget::Function *function) override
    {
        return usbg_add_config_function(as<usbg_config>(config), name, as<usbg_function>(function));
    }

    int setOsDescConfig(usbgadget::Gadget *gadget, usbgadget::Config *config) override
    {
        return usbg_set_os_desc_config(as<usbg_gadget>(gadget), as<usbg_config>(config));
    }

    int setMsLunFile(usbgadget::Function *function, int lun, const char *file) override
    {
        // Yields null for a function that is not mass storage. The error returned then equals the
        // interface's ERROR_INVALID_PARAM, as the assertions at the top guarantee.
        usbg_f_ms *mf = usbg_to_ms_function(as<usbg_function>(function));
        if (!mf)
            return USBG_ERROR_INVALID_PARAM;
        usbg_f_ms_lun_attr_val val;
        val.file = file;
        return usbg_f_ms_set_lun_attr_val(mf, lun, USBG_F_MS_LUN_FILE, val);
    }

    int getMsLunReadOnly(usbgadget::Function *function, int lun, bool *readOnly) override
    {
        usbg_f_ms *mf = usbg_to_ms_function(as<usbg_function>(function));
        if (!mf)
            return USBG_ERROR_INVALID_PARAM;
        usbg_f_ms_lun_attr_val val;
        // Gives the result a defined value in case the library fails without writing one. A caller
        // must still check the return code, since false is also a valid answer.
        val.ro = false;
        const int r = usbg_f_ms_get_lun_attr_val(mf, lun, USBG_F_MS_LUN_RO, &val);
        *readOnly = val.ro;
        return r;
    }

    int getMsLunFile(usbgadget::Function *function, int lun, QByteArray *file) override
    {
        usbg_f_ms *mf = usbg_to_ms_function(as<usbg_function>(function));
        if (!mf)
            return USBG_ERROR_INVALID_PARAM;
        usbg_f_ms_lun_attr_val val;
        // Must be null before the call: if the library fails without setting it, the free() below
        // gets a null pointer, which it ignores, and not a random address.
        val.file = nullptr;
        const int r = usbg_f_ms_get_lun_attr_val(mf, lun, USBG_F_MS_LUN_FILE, &val);
        *file = r == 0 && val.file ? QByteArray(val.file) : QByteArray();
        // The library hands over a copy of the text.
        free(const_cast<char *>(val.file));
        // A failed read gives an empty file name, and so does a LUN without a file; only this code
        // tells them apart.
        return r;
    }

    int enableGadget(usbgadget::Gadget *gadget) override
    {
        // With DEFAULT_UDC the library picks the USB device controller itself, so no controller
        // name has to be known here.
        return usbg_enable_gadget(as<usbg_gadget>(gadget), DEFAULT_UDC);
    }

    int disableGadget(usbgadget::Gadget *gadget) override { return usbg_disable_gadget(as<usbg_gadget>(gadget)); }

    int removeConfig(usbgadget::Config *config, bool recursive) override
    {
        // With the recursive flag the library first removes what the configuration contains, such
        // as its function bindings; without it, a configuration that still has bindings cannot be
        // removed.
        return usbg_rm_config(as<usbg_config>(config), recursive ? USBG_RM_RECURSE : 0);
    }

    int removeFunction(usbgadget::Function *function, bool recursive) override
    {
        return usbg_rm_function(as<usbg_function>(function), recursive ? USBG_RM_RECURSE : 0);
    }

    usbgadget::Udc *gadgetUdc(usbgadget::Gadget *gadget) override
    {
        // Null when the gadget is not bound to a controller, so this also tells whether it is
        // enabled.
        return as<usbgadget::Udc>(usbg_get_gadget_udc(as<usbg_gadget>(gadget)));
    }

    QByteArray udcName(usbgadget::Udc *udc) override
    {
        // The name belongs to the library, so a copy is returned; a missing name becomes an empty
        // array, as QByteArray makes of a null pointer.
        const char *name = usbg_get_udc_name(as<usbg_udc>(udc));
        return name ? QByteArray(name) : QByteArray();
    }
};

} // namespace

// UsbgxLibrary sits in an unnamed namespace, so this is the way for other code to get one. The
// caller owns the object; a state opened with its init() still needs cleanup(), as the class has
// no destructor that would do it.
std::unique_ptr<GadgetLibrary> createUsbgxLibrary()
{
    return std::make_unique<UsbgxLibrary>();
}
