// Validates arbitrary bytes against the carried schema: any text, valid or
// not, must end in true or false with an error text, never in a crash.

#include "schemavalidator.h"

#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <streambuf>

namespace {
QByteArray schema;

// The parser's three failure lines would flood the fuzzer's output.
class DiscardBuffer : public std::streambuf
{
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    QFile file(QStringLiteral(":/zarn.schema"));
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    schema = file.readAll();
    // Never freed: std::cerr may still flush into it while the program exits.
    std::cerr.rdbuf(new DiscardBuffer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString errors;
    const bool valid = validateJsonAgainstSchema(
        schema, QByteArray(reinterpret_cast<const char *>(data), int(size)), errors);
    if (valid == errors.isEmpty())
        return 0;
    std::abort(); // a verdict without its explanation, or the reverse
}
