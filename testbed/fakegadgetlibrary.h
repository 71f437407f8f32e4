#pragma once

// A gadget library that keeps the gadget tree in memory and behaves like the
// kernel where it matters: one controller that only one gadget can hold,
// names that exist only once, and errors that a test scripts per call.

#include "gadgetlibrary.h"

#include <QMap>
#include <QStringList>

#include <list>
#include <memory>

class FakeGadgetLibrary : public GadgetLibrary
{
public:
    struct Function {
        QByteArray type; // "mass_storage" or "rndis"
        QByteArray instance;
        usbgadget::MsFunctionAttrs ms;
        usbgadget::NetFunctionAttrs net;
        QByteArray osDescInterface;
        QByteArray compatibleId;
        QByteArray subCompatibleId;
        QList<QByteArray> lunFiles;
        QList<bool> lunReadOnly;
        bool removed = false;
        bool removedRecursively = false;
    };
    struct Config {
        int id = 0;
        QByteArray label;
        QByteArray configuration;
        QList<QPair<QByteArray, Function *>> functions;
        bool removed = false;
        bool removedRecursively = false;
    };
    struct Gadget {
        QByteArray name;
        usbgadget::GadgetAttrs attrs;
        usbgadget::GadgetStrings strings;
        int stringsLanguage = 0;
        usbgadget::OsDescs osDescs;
        QList<Function *> functions; // live ones only
        QList<Config *> configs; // live ones only
        Config *osDescConfig = nullptr;
    };

    // Shared with the test: the library itself moves into the UsbGadget.
    struct World {
        int initResult = 0;
        // Call name → error code, returned by every call of that name; a key
        // of name and detail as calls records them ("createGadget gms")
        // fails only that call.
        QMap<QByteArray, int> failures;
        QStringList calls;
        std::list<Gadget> gadgets;
        std::list<Function> functions;
        std::list<Config> configs;
        Gadget *bound = nullptr;
        QByteArray udcName = "ci_hdrc.0";

        Gadget *gadget(const QByteArray &name);
        Function *liveFunction(const QByteArray &gadgetName, const QByteArray &instance);
    };

    explicit FakeGadgetLibrary(std::shared_ptr<World> world);

    int init(const char *configfsPath, usbgadget::State **state) override;
    void cleanup(usbgadget::State *state) override;
    QByteArray errorText(int error) const override;
    usbgadget::Gadget *getGadget(usbgadget::State *state, const char *name) override;
    int createGadget(usbgadget::State *state, const char *name, const usbgadget::GadgetAttrs &attrs,
                     const usbgadget::GadgetStrings &strings, usbgadget::Gadget **gadget) override;
    int setGadgetAttrs(usbgadget::Gadget *gadget, const usbgadget::GadgetAttrs &attrs) override;
    int setGadgetStrings(usbgadget::Gadget *gadget, int language, const usbgadget::GadgetStrings &strings) override;
    int setGadgetOsDescs(usbgadget::Gadget *gadget, const usbgadget::OsDescs &descs) override;
    int createMsFunction(usbgadget::Gadget *gadget, const char *instance, const usbgadget::MsFunctionAttrs &attrs,
                         usbgadget::Function **function) override;
    int createRndisFunction(usbgadget::Gadget *gadget, const char *instance, const usbgadget::NetFunctionAttrs &attrs,
                            usbgadget::Function **function) override;
    int setInterfOsDesc(usbgadget::Function *function, const char *interfaceName, const char *compatibleId,
                        const char *subCompatibleId) override;
    int createConfig(usbgadget::Gadget *gadget, int id, const char *label, const char *configuration,
                     usbgadget::Config **config) override;
    int addConfigFunction(usbgadget::Config *config, const char *name, usbgadget::Function *function) override;
    int setOsDescConfig(usbgadget::Gadget *gadget, usbgadget::Config *config) override;
    int setMsLunFile(usbgadget::Function *function, int lun, const char *file) override;
    int getMsLunReadOnly(usbgadget::Function *function, int lun, bool *readOnly) override;
    int getMsLunFile(usbgadget::Function *function, int lun, QByteArray *file) override;
    int enableGadget(usbgadget::Gadget *gadget) override;
    int disableGadget(usbgadget::Gadget *gadget) override;
    int removeConfig(usbgadget::Config *config, bool recursive) override;
    int removeFunction(usbgadget::Function *function, bool recursive) override;
    usbgadget::Udc *gadgetUdc(usbgadget::Gadget *gadget) override;
    QByteArray udcName(usbgadget::Udc *udc) override;

private:
    // Records the call; the scripted error for it, or 0.
    int call(const QByteArray &name, const QByteArray &detail = QByteArray());
    Gadget *ownerOf(Function *function);

    std::shared_ptr<World> m_world;
};
