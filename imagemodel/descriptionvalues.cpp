/*
 * Reads numbers from a description without letting them wrap, and reports those that cannot be
 * kept. readInt() and readOffset() branch on the type the variant holds; on failure they return 0
 * and hand reportProblem() a line that starts with describeLocation(). Both the report and the
 * location follow QObject parents, so a holder must be attached to its parent before it reads
 * values, as the model's constructors do by passing the parent to QObject first.
 */
#include "descriptionvalues.h"

#include "blockdevinfo.h"
#include "blockdevpartitioninfo.h"
#include "contentinfo.h"
#include "imageinfo.h"
#include "mtddevinfo.h"
#include "rawfileinfo.h"
#include "ubivolumeinfo.h"
#include "winceimage.h"

#include <QDebug>

#include <climits>
#include <cmath>

namespace descriptionvalues {

namespace {

enum class Fit { Fits, OutOfRange, Fractional };

// Every double in [-2^63, 2^63) converts to qint64 exactly; 2^63 itself is
// the first one that does not.
constexpr double twoPow63 = 9223372036854775808.0;

Fit doubleToInt64(double d, qint64 &result)
{
    // NaN passes both range comparisons and, being unequal to itself, would then count as
    // fractional; isfinite() makes it out of range instead. On failure result is left untouched.
    if (!std::isfinite(d) || d < -twoPow63 || d >= twoPow63)
        return Fit::OutOfRange;
    if (std::floor(d) != d)
        return Fit::Fractional;
    result = static_cast<qint64>(d);
    return Fit::Fits;
}

bool isText(const QVariant &value)
{
    return value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray;
}

} // namespace

int readInt(const QVariantMap &map, const QString &key, int defaultValue, QObject *holder)
{
    // The default replaces an absent key only; a key that is present with a null value is
    // converted like other types.
    const QVariant value = map.value(key, defaultValue);
    bool fits = true;
    int result = 0;
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        // The test below is written as a negation because comparisons with NaN are false: NaN is
        // refused along with huge values.
        const double d = value.toDouble();
        // qRound64 is exact and safe well inside the 64-bit range.
        if (!(std::fabs(d) < 4.0e18)) {
            fits = false;
            break;
        }
        // Fractions are rounded before the range check: 2147483647.4 becomes 2147483647 and fits,
        // 2147483647.5 becomes 2147483648 and is reported.
        const qint64 rounded = qRound64(d);
        fits = rounded >= INT_MIN && rounded <= INT_MAX;
        result = int(rounded);
        break;
    }
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::Long: {
        bool ok = false;
        // An unsigned value above LLONG_MAX turns negative here: 18446744073709551615 becomes -1,
        // which the int range alone would accept. The extra ULongLong test refuses it.
        const qlonglong v = value.toLongLong(&ok);
        fits = ok && v >= INT_MIN && v <= INT_MAX
               && !(value.userType() == QMetaType::ULongLong && value.toULongLong() > LLONG_MAX);
        result = int(v);
        break;
    }
    default:
        // Text needs its own range check, since "3000000000" parses but exceeds an int. Text that
        // is no number counts as fitting and ends up as 0 through toInt(), without a report.
        if (isText(value)) {
            bool ok = false;
            const qlonglong v = value.toLongLong(&ok);
            if (ok) {
                fits = v >= INT_MIN && v <= INT_MAX;
            } else {
                // Catches large numbers in a notation toLongLong() rejects: "5e9" parses as
                // 5000000000 and is reported.
                const double d = value.toDouble(&ok);
                fits = !ok || (d > double(INT_MIN) - 0.5 && d < double(INT_MAX) + 0.5);
            }
        }
        if (fits)
            result = value.toInt();
        break;
    }
    if (fits)
        return result;
    reportProblem(holder, QStringLiteral("%1: %2 %3 does not fit a 32-bit integer")
                              .arg(describeLocation(holder), key, printable(value.toString())));
    return 0;
}

// Unlike readInt(), this refuses a fraction instead of rounding it, because an offset must name an
// exact byte: 512.0 gives 512, 512.5 gives 0 and a report. An absent key arrives as an invalid
// variant and gives 0 silently.
qint64 readOffset(const QVariant &value, QObject *holder)
{
    Fit fit = Fit::Fits;
    qint64 result = 0;
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
        fit = doubleToInt64(value.toDouble(), result);
        break;
    case QMetaType::ULongLong:
        // The check precedes the conversion, because a value from 2^63 up would become negative,
        // and a negative offset counts back from the end of the target.
        if (value.toULongLong() > quint64(LLONG_MAX))
            fit = Fit::OutOfRange;
        else
            result = value.toLongLong();
        break;
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
        result = value.toLongLong();
        break;
    default:
        if (isText(value)) {
            bool ok = false;
            result = value.toLongLong(&ok);
            if (!ok) {
                result = 0;
                // Lets exponent notation through, so "1e6" gives 1000000. Text that is no number
                // leaves fit at Fits and the offset at 0.
                const double d = value.toDouble(&ok);
                if (ok)
                    fit = doubleToInt64(d, result);
            }
        } else {
            result = value.toInt();
        }
        break;
    }
    if (fit == Fit::Fits)
        return result;

    const QString where = describeLocation(holder);
    if (fit == Fit::Fractional)
        reportProblem(holder, QStringLiteral("%1: offset is not a whole number of bytes").arg(where));
    else
        reportProblem(holder, QStringLiteral("%1: offset is outside the signed 64-bit range").arg(where));
    return 0;
}

bool isSfdiskPartitionType(const QByteArray &type)
{
    // Plain range comparisons do not depend on the locale. "0c" passes; "83,bootable" fails at the
    // comma, and non-ASCII letters fail at their first UTF-8 byte.
    for (const char c : type) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

void reportProblem(QObject *holder, const QString &line)
{
    qDebug().noquote() << "Image description problem:" << line;
    // The search starts at holder itself, so an ImageInfo can report directly. Without an
    // ImageInfo among the ancestors, the line is only logged.
    for (QObject *o = holder; o; o = o->parent()) {
        if (auto *image = qobject_cast<ImageInfo *>(o)) {
            image->problems.append(line);
            return;
        }
    }
}

QString describeLocation(const QObject *object)
{
    if (!object)
        return QStringLiteral("Image description");
    const QObject *parent = object->parent();
    if (auto *blockdev = qobject_cast<const BlockDevInfo *>(object))
        return QStringLiteral("Block device '%1'").arg(printable(blockdev->name));
    if (auto *partition = qobject_cast<const BlockDevPartitionInfo *>(object)) {
        auto *blockdev = qobject_cast<const BlockDevInfo *>(parent);
        if (!blockdev)
            return QStringLiteral("Partition");
        // While it is being built a partition is not in the list yet.
        int index = blockdev->partitions.indexOf(const_cast<BlockDevPartitionInfo *>(partition));
        // The entry under construction is appended next, so the current size is its index: with
        // one partition stored, the line says "partition entry 2".
        if (index < 0)
            index = blockdev->partitions.size();
        return QStringLiteral("%1, partition entry %2").arg(describeLocation(blockdev)).arg(index + 1);
    }
    if (qobject_cast<const ContentInfo *>(object))
        return parent ? describeLocation(parent) + QStringLiteral(", content") : QStringLiteral("Content");
    // The parent is not named here, so the filename has to identify the entry; RawFileInfo sets it
    // before it reads size and offset.
    if (auto *rawfile = qobject_cast<const RawFileInfo *>(object))
        return QStringLiteral("Raw file '%1'").arg(printable(rawfile->filename));
    if (auto *mtddev = qobject_cast<const MtdDevInfo *>(object))
        return QStringLiteral("MTD device '%1'").arg(printable(mtddev->name));
    if (auto *volume = qobject_cast<const UbiVolumeInfo *>(object)) {
        const QString self = QStringLiteral("UBI volume '%1'").arg(printable(volume->name));
        return parent ? describeLocation(parent) + QStringLiteral(", ") + self : self;
    }
    if (qobject_cast<const WinCEImage *>(object))
        return parent ? describeLocation(parent) + QStringLiteral(", WinCE image") : QStringLiteral("WinCE image");
    return QStringLiteral("Image description");
}

QString printable(const QString &value)
{
    constexpr int maxLength = 64;
    QString result;
    // The cut comes before escaping, so the limit counts characters of the value: 64 control
    // characters still become 256 characters of output.
    for (const QChar c : value.left(maxLength)) {
        // A line break turns into the text "\x0a", which keeps each problem on one line.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            result += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            result += c;
    }
    if (value.size() > maxLength)
        result += QStringLiteral("...");
    return result;
}

} // namespace descriptionvalues
