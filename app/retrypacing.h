#pragma once

// Delays between the attempts of something that is retried until it
// succeeds: the first retry after first, each later one after twice the
// delay before, at most max. A success starts the count again.
class RetryPacing
{
public:
    static constexpr int DefaultFirstMs = 1000;
    static constexpr int DefaultMaxMs = 30000;

    RetryPacing(int firstMs = DefaultFirstMs, int maxMs = DefaultMaxMs) { setLimits(firstMs, maxMs); }

    void setLimits(int firstMs, int maxMs)
    {
        m_first = firstMs < 0 ? 0 : firstMs;
        m_max = maxMs < m_first ? m_first : maxMs;
        reset();
    }
    int firstMs() const { return m_first; }
    int maxMs() const { return m_max; }

    // The delay before the next retry; the one after it grows.
    int nextDelay()
    {
        const int delay = m_next;
        m_next = delay > m_max / 2 ? m_max : (delay == 0 ? 0 : delay * 2);
        return delay;
    }
    void reset() { m_next = m_first; }

private:
    int m_first = DefaultFirstMs;
    int m_max = DefaultMaxMs;
    int m_next = DefaultFirstMs;
};
