#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

QByteArray readFileContents(const QString &path);
// Reads a file that outside input names (a picture, a text's resource) into
// data: only a regular file (links followed) of at most maxBytes, opened so
// that a FIFO or a device never blocks the caller and is never read. False,
// with *why saying what was wrong, otherwise.
bool readRegularFile(const QString &path, qint64 maxBytes, QByteArray *data, QString *why = nullptr);
void writeFileContents(const QString &path, const QByteArray &contents);

// Named pipe for the write progress; false when it cannot be made (for
// example because the path exists).
bool createFifo(const QString &path);
// Never blocks: when nobody holds the FIFO open for reading the bytes are
// dropped.
void writeToFifo(const QString &path, const QByteArray &data);

QString pathDirectory(const QString &path);
QString lastDirectoryName(const QString &path);
QString pathFileName(const QString &path);

QString versionString();
// The installer's own version, as compared with installer images.
QString installerVersion();

// Removes a tree without ever following symbolic links out of it.
bool removeDirRecursively(const QString &path);

void clearForceReadOnly(const QString &blockDevName);

// Kernel name behind the udev link "/dev/" + name (one level); the name
// itself when it is not a link.
QString resolveDeviceLink(const QString &name);

// Maps raw NAND partition names (as /proc/mtd shows them) to MTD devices.
class MtdNameDeviceTranslator : public QObject
{
    Q_OBJECT
public:
    explicit MtdNameDeviceTranslator(QObject *parent = nullptr);
    ~MtdNameDeviceTranslator() override;

    QString translate(const QString &partitionName) const;

    // One /proc/mtd line → (partition name, device); empty pair for header
    // and malformed lines.
    static QPair<QString, QString> parseLine(const QString &line);

private:
    QHash<QString, QString> m_map;
};

class GpioInput
{
public:
    explicit GpioInput(int gpio);
    virtual ~GpioInput();
    int value() const;

private:
    int m_gpio;
    QByteArray m_gpioText;
};
