/*
 * Turns values into single-quoted shell words; an option text is split first, so its white space
 * separates arguments and the rest stays literal.
 */
#include "shellquote.h"

#include <QRegularExpression>

QString shellQuote(const QString &value)
{
    QString quoted = value;
    // For example, it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QStringList splitOptionWords(const QString &options)
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    return options.split(whiteSpace, Qt::SkipEmptyParts);
}

QString shellQuoteOptions(const QString &options)
{
    QStringList words = splitOptionWords(options);
    for (QString &w : words)
        w = shellQuote(w);
    return words.join(QLatin1Char(' '));
}
