#include "downloadbudget.h"

#include <QVariantList>
#include <QVariantMap>

namespace {

// A heap block as glibc hands it out: the request and its 8-byte header,
// rounded up to 16, at least 32.
qint64 block(qint64 request)
{
    return qMax<qint64>(32, (request + 8 + 15) & ~qint64(15));
}

// A QString or QByteArray of that many units: a 24-byte header, the units
// and the terminating one; the empty one is shared.
qint64 text(qint64 units, int unitSize)
{
    return units == 0 ? 0 : block(24 + (units + 1) * unitSize);
}

// A map's shared data, and one node holding a QString key and a QVariant.
const qint64 kMapData = 48;
const qint64 kMapNode = 64;
// A list's shared data, one pointer per entry, and the QVariant each entry
// holds on the heap.
const qint64 kListData = 16;
const qint64 kListSlot = 8;
const qint64 kListValue = 32;

} // namespace

DownloadBudget &DownloadBudget::shared()
{
    static DownloadBudget budget;
    return budget;
}

DownloadBudget::DownloadBudget(qint64 capacity)
    : m_capacity(capacity)
{
}

bool DownloadBudget::take(qint64 bytes)
{
    if (bytes <= 0)
        return true;
    qint64 used = m_inUse.load();
    do {
        if (bytes > m_capacity.load() - used)
            return false;
    } while (!m_inUse.compare_exchange_weak(used, used + bytes));
    return true;
}

void DownloadBudget::give(qint64 bytes)
{
    if (bytes > 0)
        m_inUse.fetch_sub(bytes);
}

qint64 DownloadBudget::heldBy(const QVariant &value)
{
    switch (value.type()) {
    case QVariant::Map: {
        const QVariantMap map = value.toMap();
        if (map.isEmpty())
            return 0;
        qint64 n = block(kMapData);
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            n += kMapNode + text(it.key().size(), 2) + heldBy(it.value());
        return n;
    }
    case QVariant::List: {
        const QVariantList list = value.toList();
        if (list.isEmpty())
            return 0;
        qint64 n = block(kListData + kListSlot * list.size());
        for (const QVariant &item : list)
            n += kListValue + heldBy(item);
        return n;
    }
    case QVariant::String:
        return text(value.toString().size(), 2);
    case QVariant::ByteArray:
        return text(value.toByteArray().size(), 1);
    default:
        return 0; // numbers, booleans and null live in the QVariant itself
    }
}

void BudgetShare::setBudget(DownloadBudget *budget)
{
    release();
    m_budget = budget;
}

bool BudgetShare::growTo(qint64 bytes)
{
    if (!m_budget || bytes <= m_bytes)
        return true;
    if (!m_budget->take(bytes - m_bytes))
        return false;
    m_bytes = bytes;
    return true;
}

void BudgetShare::takeOver(BudgetShare &other)
{
    if (&other == this)
        return;
    if (other.m_budget != m_budget) {
        // Not of this budget: what it holds there goes back.
        other.release();
        return;
    }
    m_bytes += other.m_bytes;
    other.m_bytes = 0;
}

void BudgetShare::release()
{
    if (m_budget)
        m_budget->give(m_bytes);
    m_bytes = 0;
}
