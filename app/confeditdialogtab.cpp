#include "confeditdialogtab.h"

#include <QDebug>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QVBoxLayout>

namespace {
const char kBom[] = "\xef\xbb\xbf";
}

ConfTextFormat confTextFormat(const QByteArray &data)
{
    ConfTextFormat format;
    format.crlf = data.contains("\r\n");
    format.bom = data.startsWith(kBom);
    return format;
}

QString confTextDecode(const QByteArray &data)
{
    QByteArray text = data.startsWith(kBom) ? data.mid(3) : data;
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    return QString::fromUtf8(text);
}

QByteArray confTextEncode(const QString &text, ConfTextFormat format)
{
    QByteArray bytes = text.toUtf8();
    if (format.crlf)
        bytes.replace("\n", "\r\n");
    if (format.bom)
        bytes.prepend(kBom);
    return bytes;
}

bool confTextRoundTrips(const QByteArray &data, const QString &shownText)
{
    // Invalid UTF-8 comes back as replacement characters, a NUL cuts the
    // text short, the editor turns a lone CR into a line feed: each shows as
    // a difference here.
    return confTextEncode(shownText, confTextFormat(data)) == data;
}

ConfEditDialogTab::ConfEditDialogTab(const QString &fileName, QWidget *parent)
    : QWidget(parent)
    , _file(fileName)
    , _edit(new QPlainTextEdit(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_edit);

    if (_file.open(QIODevice::ReadOnly)) {
        _origData = _file.readAll();
        _file.close();
    } else if (_file.exists()) {
        // Typing into it would replace a file nobody has seen.
        qDebug() << "Cannot read" << fileName << _file.errorString();
        _readOnly = true;
    }
    _format = confTextFormat(_origData);
    _edit->setPlainText(confTextDecode(_origData));
    if (!_readOnly && !confTextRoundTrips(_origData, _edit->toPlainText())) {
        qDebug() << fileName << "cannot be edited without changing bytes the user did not touch: shown read-only";
        _readOnly = true;
    }
    _edit->setReadOnly(_readOnly);
    _edit->document()->setModified(false);
}

ConfEditDialogTab::~ConfEditDialogTab() = default;

bool ConfEditDialogTab::writeIfModified(QString *error, bool *written)
{
    if (written)
        *written = false;
    if (_readOnly || !_edit->document()->isModified())
        return true;
    const QByteArray data = confTextEncode(_edit->toPlainText(), _format);
    if (data == _origData)
        return true;
    // Written beside and renamed over the file, so a failed write leaves the
    // old file whole.
    QSaveFile out(_file.fileName());
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
        if (error)
            *error = out.errorString();
        out.cancelWriting();
        return false;
    }
    _origData = data;
    _edit->document()->setModified(false);
    if (written)
        *written = true;
    return true;
}
