#include "configblock.h"
#include "moduleinformation.h"
#include "resources.h"
#include "shutdown.h"
#include "util.h"

#include <QCoreApplication>
#include <QDebug>

#include <memory>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    zarn::initResources();
    qInfo().noquote() << versionString();

    ModuleInformation *module = ModuleInformation::detectModule(&app);
    if (!module || !module->supported()) {
        qInfo() << "Failed to detect the basic module type. Cannot continue.";
        shutdownModule(ZARN_RB_POWER_OFF);
        // Only reached when the power-off call failed (always outside a
        // device build).
        return 0;
    }
    QStringList ids;
    for (quint16 id : module->productIds())
        ids << QString::number(id);
    qInfo().noquote() << "Module:" << module->socType() << "product ids" << ids.join(QLatin1Char(','))
                      << (module->storageClass() == STORAGE_EMMC ? "eMMC" : "raw NAND") << module->storageDevice();

    // Only read here: writing the block belongs to the start-up sequence.
    const std::unique_ptr<ConfigBlock> block(module->readConfigBlock());
    if (block) {
        qInfo().noquote() << "Product:" << block->getProductName() << block->getProductVersion() << "serial"
                          << block->getSerialNumber();
    } else {
        qInfo() << "No Config Block found";
    }
    return 0;
}
