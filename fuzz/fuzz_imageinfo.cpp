// Reads arbitrary bytes as an image description file into the object tree.
// Besides crashes, leaks and undefined behaviour, it checks the promise the
// writer relies on: every partition type in the tree is one sfdisk token.

#include "blockdevinfo.h"
#include "blockdevpartitioninfo.h"
#include "descriptionvalues.h"
#include "imageinfo.h"

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {
// Removed when the fuzzer exits normally; kept after a crash.
QTemporaryDir &folder()
{
    static QTemporaryDir dir;
    return dir;
}

void discardMessages(QtMsgType, const QMessageLogContext &, const QString &) {}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discardMessages);
    if (!folder().isValid())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString infofile = QStringLiteral("image.json");
    QFile file(folder().filePath(infofile));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char *>(data), qint64(size));
    file.close();

    const ImageInfo image(folder().path(), infofile, QString(), SOURCE_USB);
    for (const BlockDevInfo *blockdev : image.blockdevs) {
        for (const BlockDevPartitionInfo *partition : blockdev->partitions) {
            if (!descriptionvalues::isSfdiskPartitionType(partition->partition_type))
                std::abort();
        }
    }
    return 0;
}
