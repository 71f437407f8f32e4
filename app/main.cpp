#include "resources.h"
#include "util.h"

#include <QCoreApplication>
#include <QDebug>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    zarn::initResources();
    qInfo().noquote() << versionString();
    return 0;
}
