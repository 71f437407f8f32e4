/*
 * Two scanners over plain text, one over header lines and one over option words. Both run to the
 * end and let a later value replace an earlier one, even when the later one is unreadable.
 */
#include "rawnandrules.h"

#include "shellquote.h"

#include <QList>
#include <QStringList>

qint64 contentLengthFromHeadOutput(const QByteArray &output)
{
    qint64 length = -1;
    const QList<QByteArray> lines = output.split('\n');
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        // A new response: what an earlier one (a redirect) said does not
        // describe the file.
        if (line.startsWith("HTTP/")) {
            length = -1;
            continue;
        }
        const int colon = line.indexOf(':');
        // Skips lines without a colon (-1) and lines with nothing before it (0).
        if (colon <= 0)
            continue;
        if (line.left(colon).trimmed().toLower() != "content-length")
            continue;
        bool ok = false;
        const qint64 value = line.mid(colon + 1).trimmed().toLongLong(&ok, 10);
        length = ok && value >= 0 ? value : -1;
    }
    return length;
}

namespace {

std::optional<qint64> parseStart(const QString &text)
{
    // The tool reads its numbers as C does with base 0: 0x… is hex.
    bool ok = false;
    // Base 0 also reads a leading 0 as octal: "0x800" gives 2048, "010" gives 8. An empty text
    // fails the conversion.
    const qint64 value = text.toLongLong(&ok, 0);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<qint64> nandwriteStart(const QString &options)
{
    std::optional<qint64> start = 0;
    const QStringList words = splitOptionWords(options);
    for (int i = 0; i < words.size(); ++i) {
        const QString &w = words.at(i);
        QString value;
        if (w == QLatin1String("-s") || w == QLatin1String("--start")) {
            // ++i consumes the value, so it is not examined as an option itself. A trailing "-s"
            // yields an empty value, which parseStart() rejects.
            value = i + 1 < words.size() ? words.at(++i) : QString();
        } else if (w.startsWith(QLatin1String("--start="))) {
            value = w.mid(8);
        } else if (w.startsWith(QLatin1String("-s")) && !w.startsWith(QLatin1String("--"))) {
            // The value is attached, as in "-s0x800".
            value = w.mid(2);
        } else {
            continue;
        }
        start = parseStart(value);
    }
    return start;
}
