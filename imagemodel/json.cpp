#include "json.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>

QVariant parseJson(const QByteArray &json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (doc.isNull()) {
        qDebug() << "Error parsing json";
        // What a server sends is logged only in part: the log lies in the
        // RAM disk, and a feed of broken descriptions of a megabyte each,
        // loaded again and again, would fill it.
        if (json.size() <= MaxLoggedInput)
            qDebug() << "Json input:" << json;
        else
            qDebug().nospace() << "Json input: " << json.left(MaxLoggedInput) << " (first " << MaxLoggedInput
                               << " of " << json.size() << " bytes)";
    }
    return doc.toVariant();
}

QByteArray serializeJson(const QVariant &json)
{
    const QJsonDocument doc = QJsonDocument::fromVariant(json);
    if (doc.isNull())
        return QByteArray();
    return doc.toJson(QJsonDocument::Indented);
}

QVariant loadJsonFile(const QString &filename)
{
    QFile file(filename);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug() << "Error opening file:" << filename;
        return QVariant();
    }
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    file.close();
    // The content is not logged: descriptions can be large.
    if (doc.isNull())
        qDebug() << "Error parsing json file:" << filename;
    return doc.toVariant();
}

void saveJsonFile(const QString &filename, const QVariant &json)
{
    const QJsonDocument doc = QJsonDocument::fromVariant(json);
    QFile file(filename);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qDebug().nospace() << "Error opening file for writing: " << filename;
        return;
    }
    // Binary JSON is deprecated in Qt 5.15 but it is the format these files
    // have always had.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const QByteArray data = doc.toBinaryData();
    QT_WARNING_POP
    if (file.write(data) != data.size())
        qDebug().nospace() << "Error writing data to file: " << filename;
}
