#pragma once

#include <QString>
#include <QStringList>

// Building shell command lines from values that come from image
// descriptions and servers. Nothing of such a value may ever be read by the
// shell as syntax: a value becomes exactly one word, an option text becomes
// words that can only be arguments of the tool they follow.

// The value as one single-quoted shell word; a single quote inside it is
// closed, escaped and reopened ('\''), so the word stays whole.
QString shellQuote(const QString &value);

// An option text split at white space (blanks, tabs, line ends) into words;
// no quote or escape character is interpreted, so each word reaches the
// tool as written.
QStringList splitOptionWords(const QString &options);

// splitOptionWords, each word quoted, joined by single blanks; empty for an
// option text without words.
QString shellQuoteOptions(const QString &options);
