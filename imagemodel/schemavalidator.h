#pragma once

#include <QByteArray>
#include <QString>

#include <rapidjson/fwd.h>

// Checks an image description against a JSON Schema (draft 4). True when the
// description is valid; errors is then left as it was. On false, errors holds
// either one fixed line ("Failed to load schema document.", "Failed to load
// target document.", "Failed to parse schema: ...", "Failed to validate: ...")
// or one block per validation error:
//   Error #<n> at <root>[key][index]...\nDescription: <text>\n
bool validateJsonAgainstSchema(const QByteArray &schema, const QByteArray &description,
                               QString &errors);

// Parses exactly `length` bytes (a NUL byte anywhere in them is an error, so
// what is checked is the whole text the writer will read). On failure writes
// three lines to stderr (message, RapidJSON's error code, a 40-byte excerpt)
// and returns false.
// A file that calls this must include <valijson/adapters/rapidjson_adapter.hpp>
// before any RapidJSON header, as this module does, so every use of RapidJSON
// shares valijson's assertion handler.
bool loadRapidJsonDocument(const char *text, size_t length, rapidjson::Document &document);
