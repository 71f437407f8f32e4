/*
 * Registers the compiled-in zarn resources; the macro must expand outside namespaces.
 */
#include "resources.h"

#include <QtGlobal>

static void initZarnQrc()
{
    Q_INIT_RESOURCE(zarn);
}

namespace zarn {
void initResources()
{
    initZarnQrc();
}
}
