#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QWidget>

class QPlainTextEdit;

// How a file's text is laid out in bytes, beyond UTF-8 itself.
struct ConfTextFormat {
    bool crlf = false; // CRLF line ends
    bool bom = false;  // starts with a UTF-8 byte-order mark
};

// One text file of the boot partition in an editor. The file is read and
// written as UTF-8 and keeps its CRLF line ends. A file the editor could not
// give back byte for byte (a NUL byte, invalid UTF-8, mixed line ends, a file
// that exists but cannot be read) is shown read-only and never written.
class ConfEditDialogTab : public QWidget
{
    Q_OBJECT
public:
    explicit ConfEditDialogTab(const QString &fileName, QWidget *parent = nullptr);
    ~ConfEditDialogTab() override;

    QString fileName() const { return _file.fileName(); }
    bool isReadOnly() const { return _readOnly; }
    QPlainTextEdit *editor() const { return _edit; }

    // Writes the editor's text back when the user changed it; a tab left
    // alone writes nothing. False, with the reason, when writing failed;
    // written tells whether the file was replaced.
    bool writeIfModified(QString *error, bool *written = nullptr);

private:
    QFile _file;
    QByteArray _origData;
    bool _readOnly = false;
    ConfTextFormat _format;
    QPlainTextEdit *_edit;
};

ConfTextFormat confTextFormat(const QByteArray &data);
// The text an editor shows for a file's bytes: UTF-8 (after a byte-order
// mark) up to the first NUL.
QString confTextDecode(const QByteArray &data);
// The bytes for an editor's text in the file's format.
QByteArray confTextEncode(const QString &text, ConfTextFormat format);
// Whether a file, shown as shownText (what the editor gives back for
// confTextDecode(data)), would be written back unchanged.
bool confTextRoundTrips(const QByteArray &data, const QString &shownText);
