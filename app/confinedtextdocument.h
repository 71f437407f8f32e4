#pragma once

#include <QString>
#include <QTextDocument>

// A rich-text document whose resources (the pictures an <img> names, the
// style sheets a <link> names) come only from one folder: the folder of the
// image whose licence or release notes it shows. A text from an image
// description's author would otherwise make the installer read whatever it
// names: a device read without end, a FIFO that holds the window for good,
// a file of any size, a picture of any claimed size, a URL fetched in the
// GUI thread.
//
// A name is taken only when it is relative and stays in the folder (the one
// check for such names, confinedpath::imageFilePath), names a regular file
// of at most MaxResourceBytes, and, for a picture, passes the picture
// reader. "data:" pictures inside the text pass the picture reader too.
// Anything else is refused with a log line; a refused picture shows as an
// empty one, never as the file the toolkit would load by itself.
class ConfinedTextDocument : public QTextDocument
{
    Q_OBJECT
public:
    // A resource file larger than this is not read: the cap of a side file.
    static const qint64 MaxResourceBytes;

    // folder: the image's folder; empty: no resource is loaded at all.
    explicit ConfinedTextDocument(const QString &folder, QObject *parent = nullptr);

    QString folder() const { return m_folder; }

    // The largest size a picture of the text is decoded at.
    static QSize pictureBound();

protected:
    QVariant loadResource(int type, const QUrl &name) override;

private:
    bool resourceBytes(const QUrl &name, QByteArray *bytes, QString *why) const;

    QString m_folder;
};
