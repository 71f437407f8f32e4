/*
 * Turns gadget library calls into edits of an in-memory World that is shared with the creator. The
 * handles given out are the addresses of nodes in the World's lists, cast to the library's types
 * and cast back when they return. Calls that build, change, enable or take down the tree first go
 * through call(), which logs them and may return a scripted error before anything changes. Removal
 * unlinks a node from its gadget and flags it but never erases it, so old pointers stay readable.
 */
#include "fakegadgetlibrary.h"

namespace {

// The compiler sees no relation between the handle types and the structs here, so nothing checks a
// wrong pairing: a handle must be cast back to the type it was made from before it is used. Null
// stays null, which getGadget and gadgetUdc rely on.
template<typename To, typename From>
To *as(From *p)
{
    return reinterpret_cast<To *>(p);
}

constexpr int ERROR_NO_DEV = -7;

} // namespace

// The result points into a std::list, whose elements stay put when others are appended. A vector
// would invalidate handles already given out.
FakeGadgetLibrary::Gadget *FakeGadgetLibrary::World::gadget(const QByteArray &name)
{
    for (Gadget &g : gadgets) {
        if (g.name == name)
            return &g;
    }
    return nullptr;
}

// Searches the gadget's own list, not World::functions, which also holds removed ones; an instance
// name is therefore free again after removeFunction. An unknown gadget and an unknown instance
// both give null.
FakeGadgetLibrary::Function *FakeGadgetLibrary::World::liveFunction(const QByteArray &gadgetName,
                                                                    const QByteArray &instance)
{
    Gadget *g = gadget(gadgetName);
    if (!g)
        return nullptr;
    for (Function *f : qAsConst(g->functions)) {
        if (f->instance == instance)
            return f;
    }
    return nullptr;
}

FakeGadgetLibrary::FakeGadgetLibrary(std::shared_ptr<World> world)
    : m_world(std::move(world))
{
}

// The exact key wins over the bare name: for "createGadget" with detail "gms", failures is asked
// for "createGadget gms", then "createGadget", then 0 is used. An exact key set to 0 thus exempts
// one call from an error scripted for the name. Failed calls are logged too.
int FakeGadgetLibrary::call(const QByteArray &name, const QByteArray &detail)
{
    const QByteArray full = detail.isEmpty() ? name : name + ' ' + detail;
    m_world->calls << QString::fromUtf8(full);
    return m_world->failures.value(full, m_world->failures.value(name, 0));
}

// Functions hold no pointer to their gadget, so the gadgets are searched. Null once the function
// has been removed.
FakeGadgetLibrary::Gadget *FakeGadgetLibrary::ownerOf(Function *function)
{
    for (Gadget &g : m_world->gadgets) {
        if (g.functions.contains(function))
            return &g;
    }
    return nullptr;
}

// The outcome is scripted by initResult; failures is not consulted. The state handle is the World
// itself, still owned by m_world, and the other calls ignore it.
int FakeGadgetLibrary::init(const char *configfsPath, usbgadget::State **state)
{
    m_world->calls << QStringLiteral("init %1").arg(QString::fromUtf8(configfsPath));
    *state = m_world->initResult == 0 ? as<usbgadget::State>(m_world.get()) : nullptr;
    return m_world->initResult;
}

// Leaves the World as it is, so the tree can still be inspected afterwards.
void FakeGadgetLibrary::cleanup(usbgadget::State *)
{
    m_world->calls << QStringLiteral("cleanup");
}

QByteArray FakeGadgetLibrary::errorText(int error) const
{
    switch (error) {
    case 0:
        return "Success";
    case ERROR_NOT_FOUND:
        return "Not found";
    case ERROR_EXIST:
        return "Already exist";
    case ERROR_BUSY:
        return "Busy";
    case ERROR_INVALID_PARAM:
        return "Invalid parameter";
    case ERROR_PATH_TOO_LONG:
        return "Path too long";
    default:
        return "Error " + QByteArray::number(error);
    }
}

// Logged but not scriptable through failures; an unknown name gives null.
usbgadget::Gadget *FakeGadgetLibrary::getGadget(usbgadget::State *, const char *name)
{
    m_world->calls << QStringLiteral("getGadget %1").arg(QString::fromUtf8(name));
    return as<usbgadget::Gadget>(m_world->gadget(name));
}

int FakeGadgetLibrary::createGadget(usbgadget::State *, const char *name, const usbgadget::GadgetAttrs &attrs,
                                    const usbgadget::GadgetStrings &strings, usbgadget::Gadget **gadget)
{
    // A scripted error comes before the duplicate check, and neither path writes *gadget.
    if (const int r = call("createGadget", name))
        return r;
    if (m_world->gadget(name))
        return ERROR_EXIST;
    Gadget g;
    g.name = name;
    g.attrs = attrs;
    g.strings = strings;
    // The call brings no language of its own; setGadgetStrings replaces this one.
    g.stringsLanguage = 0x409;
    // The list stores a copy, so the handle must be taken from back(), not from the local g.
    m_world->gadgets.push_back(g);
    *gadget = as<usbgadget::Gadget>(&m_world->gadgets.back());
    return 0;
}

int FakeGadgetLibrary::setGadgetAttrs(usbgadget::Gadget *gadget, const usbgadget::GadgetAttrs &attrs)
{
    Gadget *g = as<Gadget>(gadget);
    if (const int r = call("setGadgetAttrs", g->name))
        return r;
    g->attrs = attrs;
    return 0;
}

// Only one set of strings is kept: a second language replaces the first.
int FakeGadgetLibrary::setGadgetStrings(usbgadget::Gadget *gadget, int language,
                                        const usbgadget::GadgetStrings &strings)
{
    Gadget *g = as<Gadget>(gadget);
    if (const int r = call("setGadgetStrings", g->name))
        return r;
    g->strings = strings;
    g->stringsLanguage = language;
    return 0;
}

int FakeGadgetLibrary::setGadgetOsDescs(usbgadget::Gadget *gadget, const usbgadget::OsDescs &descs)
{
    Gadget *g = as<Gadget>(gadget);
    if (const int r = call("setGadgetOsDescs", g->name))
        return r;
    g->osDescs = descs;
    return 0;
}

int FakeGadgetLibrary::createMsFunction(usbgadget::Gadget *gadget, const char *instance,
                                        const usbgadget::MsFunctionAttrs &attrs, usbgadget::Function **function)
{
    Gadget *g = as<Gadget>(gadget);
    if (const int r = call("createMsFunction", g->name + ' ' + instance))
        return r;
    if (m_world->liveFunction(g->name, instance))
        return ERROR_EXIST;
    Function f;
    f.type = "mass_storage";
    f.instance = instance;
    f.ms = attrs;
    // Position in these lists is the LUN number. setMsLunFile changes lunFiles only, so f.ms keeps
    // the attributes given at creation.
    for (const usbgadget::MsLunAttrs &lun : attrs.luns) {
        f.lunFiles << lun.file;
        f.lunReadOnly << lun.readOnly;
    }
    m_world->functions.push_back(f);
    // The gadget only borrows the pointer; the World owns the function.
    g->functions << &m_world->functions.back();
    *function = as<usbgadget::Function>(&m_world->functions.back());
    return 0;
}

int FakeGadgetLibrary::createRndisFunction(usbgadget::Gadget *gadget, const char *instance,
                                           const usbgadget::NetFunctionAttrs &attrs, usbgadget::Function **function)
{
    Gadget *g = as<Gadget>(gadget);
    if (const int r = call("createRndisFunction", g->name + ' ' + instance))
        return r;
    // The type is not compared, so a live mass storage function with this instance name also
    // blocks it.
    if (m_world->liveFunction(g->name, instance))
        return ERROR_EXIST;
    Function f;
    f.type = "rndis";
    f.instance = instance;
    f.net = attrs;
    m_world->functions.push_back(f);
    g->functions << &m_world->functions.back();
    *function = as<usbgadget::Function>(&m_world->functions.back());
    return 0;
}

// The log and the failure key carry the interface name, not the function's instance.
int FakeGadgetLibrary::setInterfOsDesc(usbgadget::Function *function, const char *interfaceName,
                                       const char *compatibleId, const char *subCompatibleId)
{
    Function *f = as<Function>(function);
    if (const int r = call("setInterfOsDesc", interfaceName))
        return r;
    f->osDescInterface = interfaceName;
    f->compatibleId = compatibleId;
    f->subCompatibleId = subCompatibleId;
    return 0;
}

int FakeGadgetLibrary::createConfig(usbgadget::Gadget *gadget, int id, const char *label, const char *configuration,
                                    usbgadget::Config **config)
{
    Gadget *g = as<Gadget>(gadget);
    if (const int r = call("createConfig", g->name + ' ' + label))
        return r;
    // Only live configs of this gadget are compared, and by id alone; equal labels pass.
    for (const Config *c : qAsConst(g->configs)) {
        if (c->id == id)
            return ERROR_EXIST;
    }
    Config c;
    c.id = id;
    c.label = label;
    c.configuration = configuration;
    m_world->configs.push_back(c);
    g->configs << &m_world->configs.back();
    *config = as<usbgadget::Config>(&m_world->configs.back());
    return 0;
}

int FakeGadgetLibrary::addConfigFunction(usbgadget::Config *config, const char *name, usbgadget::Function *function)
{
    Config *c = as<Config>(config);
    if (const int r = call("addConfigFunction", name))
        return r;
    // removeFunction does not take this pair out; its pointer stays valid because the World keeps
    // removed functions.
    c->functions << qMakePair(QByteArray(name), as<Function>(function));
    return 0;
}

int FakeGadgetLibrary::setOsDescConfig(usbgadget::Gadget *gadget, usbgadget::Config *config)
{
    Gadget *g = as<Gadget>(gadget);
    if (const int r = call("setOsDescConfig", g->name))
        return r;
    g->osDescConfig = as<Config>(config);
    return 0;
}

int FakeGadgetLibrary::setMsLunFile(usbgadget::Function *function, int lun, const char *file)
{
    Function *f = as<Function>(function);
    if (const int r = call("setMsLunFile", QByteArray::number(lun) + ' ' + file))
        return r;
    // With two LUNs, 0 and 1 pass while -1 and 2 are not found. The attempt is in the log either
    // way.
    if (lun < 0 || lun >= f->lunFiles.size())
        return ERROR_NOT_FOUND;
    f->lunFiles[lun] = file;
    return 0;
}

int FakeGadgetLibrary::getMsLunReadOnly(usbgadget::Function *function, int lun, bool *readOnly)
{
    Function *f = as<Function>(function);
    if (const int r = call("getMsLunReadOnly", QByteArray::number(lun)))
        return r;
    if (lun < 0 || lun >= f->lunReadOnly.size())
        return ERROR_NOT_FOUND;
    *readOnly = f->lunReadOnly.at(lun);
    return 0;
}

int FakeGadgetLibrary::getMsLunFile(usbgadget::Function *function, int lun, QByteArray *file)
{
    Function *f = as<Function>(function);
    if (const int r = call("getMsLunFile", QByteArray::number(lun)))
        return r;
    if (lun < 0 || lun >= f->lunFiles.size())
        return ERROR_NOT_FOUND;
    *file = f->lunFiles.at(lun);
    return 0;
}

int FakeGadgetLibrary::enableGadget(usbgadget::Gadget *gadget)
{
    Gadget *g = as<Gadget>(gadget);
    if (const int r = call("enableGadget", g->name))
        return r;
    // One controller: whoever holds it, the next bind is refused.
    if (m_world->bound)
        return ERROR_BUSY;
    m_world->bound = g;
    return 0;
}

int FakeGadgetLibrary::disableGadget(usbgadget::Gadget *gadget)
{
    Gadget *g = as<Gadget>(gadget);
    if (const int r = call("disableGadget", g->name))
        return r;
    // Only the gadget holding the controller can release it; with nothing bound, this fails as
    // well.
    if (m_world->bound != g)
        return ERROR_NO_DEV;
    m_world->bound = nullptr;
    return 0;
}

int FakeGadgetLibrary::removeConfig(usbgadget::Config *config, bool recursive)
{
    Config *c = as<Config>(config);
    if (const int r = call("removeConfig", c->label))
        return r;
    c->removed = true;
    // The flag is only recorded: c->functions stays the same whether or not it is set.
    c->removedRecursively = recursive;
    for (Gadget &g : m_world->gadgets)
        g.configs.removeAll(c);
    return 0;
}

int FakeGadgetLibrary::removeFunction(usbgadget::Function *function, bool recursive)
{
    Function *f = as<Function>(function);
    if (const int r = call("removeFunction", f->instance))
        return r;
    f->removed = true;
    f->removedRecursively = recursive;
    // A second removal finds no owner, updates the flags and still returns 0.
    if (Gadget *g = ownerOf(f))
        g->functions.removeAll(f);
    return 0;
}

// The handle is the address of World::udcName, which udcName() reads back. Null means this gadget
// is not the bound one.
usbgadget::Udc *FakeGadgetLibrary::gadgetUdc(usbgadget::Gadget *gadget)
{
    Gadget *g = as<Gadget>(gadget);
    m_world->calls << QStringLiteral("gadgetUdc %1").arg(QString::fromUtf8(g->name));
    return m_world->bound == g ? as<usbgadget::Udc>(&m_world->udcName) : nullptr;
}

QByteArray FakeGadgetLibrary::udcName(usbgadget::Udc *udc)
{
    // Dereferenced unchecked, so udc must be a non-null result of gadgetUdc.
    return *as<QByteArray>(udc);
}
