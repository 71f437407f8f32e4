#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

// JSON text <-> QVariant (maps, lists, strings, numbers, booleans). Failures
// are logged and give an invalid QVariant, whose toMap()/toList() are empty,
// so a broken document reads as one with every key absent.

// Of a text that is no JSON document, the log shows this much.
constexpr int MaxLoggedInput = 4096;
QVariant parseJson(const QByteArray &json);
// Indented UTF-8 text with members in key order and a final line break; an
// empty byte array for anything but a map or a list.
QByteArray serializeJson(const QVariant &json);
QVariant loadJsonFile(const QString &filename);
// Writes Qt's binary JSON form, which loadJsonFile() does not read back.
void saveJsonFile(const QString &filename, const QVariant &json);
