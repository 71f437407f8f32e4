#pragma once

#include <QVariant>
#include <QtGlobal>

#include <atomic>

// The memory that image list and description downloads hold, one budget for
// all of them across every feed: the bodies of the transfers in flight and
// what a list download keeps until it delivers its images (the parsed
// descriptions and the icons). A download that cannot get its bytes fails
// instead of waiting for them; the bytes go back when the one that held them
// ends, whichever way it ends.
class DownloadBudget
{
public:
    // Legitimate feeds hold far less (a description of a few KB, an icon of
    // tens of KB: a feed of a hundred images holds about 10 MB), so several
    // feeds load at once. What it bounds is counted as memory, parsed
    // descriptions at what their maps take (up to 20 times their text), so
    // feeds that try cannot take more than this of the installer's memory.
    static constexpr qint64 Capacity = 32 * 1024 * 1024;

    // The one budget of the process.
    static DownloadBudget &shared();

    explicit DownloadBudget(qint64 capacity = Capacity);

    qint64 capacity() const { return m_capacity.load(); }
    // For tests; bytes held stay held.
    void setCapacity(qint64 capacity) { m_capacity.store(capacity); }
    qint64 inUse() const { return m_inUse.load(); }

    // False, taking nothing, when fewer than bytes are left.
    bool take(qint64 bytes);
    void give(qint64 bytes);

    // About what a value parsed from JSON takes in memory: its containers,
    // keys and texts as Qt lays them out on a 64-bit system.
    static qint64 heldBy(const QVariant &value);

private:
    std::atomic<qint64> m_capacity;
    std::atomic<qint64> m_inUse{0};
};

// Bytes that one holder took from a budget, given back when it is released
// or destroyed. Without a budget it holds nothing and never refuses.
class BudgetShare
{
public:
    BudgetShare() = default;
    ~BudgetShare() { release(); }
    BudgetShare(const BudgetShare &) = delete;
    BudgetShare &operator=(const BudgetShare &) = delete;

    // Gives back what was held from the former budget.
    void setBudget(DownloadBudget *budget);
    DownloadBudget *budget() const { return m_budget; }
    qint64 bytes() const { return m_bytes; }

    // Holds at least bytes; false, changing nothing, when the budget cannot
    // give the difference.
    bool growTo(qint64 bytes);
    // Takes over what other holds of the same budget; other then holds
    // nothing.
    void takeOver(BudgetShare &other);
    void release();

private:
    DownloadBudget *m_budget = nullptr;
    qint64 m_bytes = 0;
};
