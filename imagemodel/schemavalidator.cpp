// valijson replaces RapidJSON's assertion handler: its adapter has to come
// before any RapidJSON header, this module's own included.
#include <valijson/adapters/rapidjson_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>

#include "schemavalidator.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

void printParseFailure(const char *text, size_t length, int code, size_t offset)
{
    const size_t start = offset > 20 ? offset - 20 : 0;
    const size_t excerptLength = start < length ? std::min<size_t>(40, length - start) : 0;
    std::cerr << "RapidJson failed to parse the document:" << std::endl;
    std::cerr << "Parse error: " << code << std::endl;
    std::cerr << "Near: " << std::string(text + start, excerptLength) << std::endl;
}

// RapidJSON keeps integers from 2^63 to 2^64-1 as unsigned 64-bit values,
// and valijson reads every integer as signed 64-bit: such a value would be
// checked as a negative number and pass any upper bound. Handing them over
// as doubles keeps their size (and makes them fail "integer"). Iterative,
// because the document's depth is chosen by whoever wrote it.
void demoteHugeUnsignedNumbers(rapidjson::Value &root)
{
    std::vector<rapidjson::Value *> pending{&root};
    while (!pending.empty()) {
        rapidjson::Value *value = pending.back();
        pending.pop_back();
        if (value->IsUint64() && !value->IsInt64()) {
            value->SetDouble(static_cast<double>(value->GetUint64()));
        } else if (value->IsArray()) {
            for (rapidjson::Value &element : value->GetArray())
                pending.push_back(&element);
        } else if (value->IsObject()) {
            for (auto &member : value->GetObject())
                pending.push_back(&member.value);
        }
    }
}

} // namespace

bool loadRapidJsonDocument(const char *text, size_t length, rapidjson::Document &document)
{
    // Iterative parsing: the recursive parser overflows the stack on deeply
    // nested input, and descriptions come from untrusted peers.
    document.Parse<rapidjson::kParseIterativeFlag>(text, length);
    if (document.HasParseError()) {
        printParseFailure(text, length, document.GetParseError(), document.GetErrorOffset());
        return false;
    }
    // RapidJSON takes a NUL byte for the end of the text even when given the
    // length, so "{...}\0<more>" would be accepted here while other parsers
    // of the same bytes refuse it or read something else. JSON has no place
    // for a raw NUL: what follows the root value is treated as trailing text.
    const void *nul = std::memchr(text, '\0', length);
    if (nul) {
        const size_t offset = static_cast<size_t>(static_cast<const char *>(nul) - text);
        printParseFailure(text, length, rapidjson::kParseErrorDocumentRootNotSingular, offset);
        return false;
    }
    return true;
}

bool validateJsonAgainstSchema(const QByteArray &schema, const QByteArray &description,
                               QString &errors)
{
    rapidjson::Document schemaDocument;
    if (!loadRapidJsonDocument(schema.constData(), size_t(schema.size()), schemaDocument)) {
        errors = QStringLiteral("Failed to load schema document.");
        return false;
    }

    rapidjson::Document targetDocument;
    if (!loadRapidJsonDocument(description.constData(), size_t(description.size()),
                               targetDocument)) {
        errors = QStringLiteral("Failed to load target document.");
        return false;
    }
    demoteHugeUnsignedNumbers(targetDocument);

    valijson::Schema parsedSchema;
    try {
        // No fetch callbacks: a reference to another document fails the build.
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
        valijson::adapters::RapidJsonAdapter schemaAdapter(schemaDocument);
        parser.populateSchema(schemaAdapter, parsedSchema);
    } catch (const std::exception &e) {
        errors = QStringLiteral("Failed to parse schema: ") + QString::fromUtf8(e.what())
                 + QLatin1Char('\n');
        return false;
    } catch (...) {
        errors = QStringLiteral("Failed to parse schema: unknown error\n");
        return false;
    }

    valijson::ValidationResults results;
    bool valid = false;
    try {
        // Validation throws too (a pattern std::regex cannot compile, a value
        // an adapter cannot convert); that is a failed check, not a crash.
        valijson::Validator validator(valijson::Validator::kWeakTypes);
        valijson::adapters::RapidJsonAdapter targetAdapter(targetDocument);
        valid = validator.validate(parsedSchema, targetAdapter, &results);
    } catch (const std::exception &e) {
        errors = QStringLiteral("Failed to validate: ") + QString::fromUtf8(e.what())
                 + QLatin1Char('\n');
        return false;
    } catch (...) {
        errors = QStringLiteral("Failed to validate: unknown error\n");
        return false;
    }
    if (valid)
        return true;

    valijson::ValidationResults::Error error;
    int number = 0;
    while (results.popError(error)) {
        std::string context;
        for (const std::string &element : error.context)
            context += element;
        errors += QStringLiteral("Error #") + QString::number(++number) + QStringLiteral(" at ")
                  + QString::fromStdString(context) + QLatin1Char('\n')
                  + QStringLiteral("Description: ") + QString::fromStdString(error.description)
                  + QLatin1Char('\n');
    }
    return false;
}
