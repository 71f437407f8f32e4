#pragma once

#include <QStringList>

// The command-line grammar of a tool as its getopt reads it: short options
// that stand alone (and may be bundled, "-qp"), short options that take a
// value (attached, "-s4096", or the next word), long options with and
// without a value ("--start=4096", "--start 4096"; an optional value only
// attached). Every word that is neither an option nor an option's value is
// an operand: the device or the input, which only the writer gives. What a
// description may hand to a tool is checked against it (installrules.h).
struct OptionGrammar {
    const char *flags;
    const char *valued;
    QStringList longFlags;
    QStringList longValued;
    QStringList longOptional;
    // Options the tool has but that must not come from a description.
    const char *refusedShort;
    QStringList refusedLong;
};
