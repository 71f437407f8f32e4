#pragma once

#include <QByteArray>
#include <QObject>

namespace qhttp {

namespace detail {
class Connection;
}

// The incoming side of an exchange: a message whose body the server has
// received in full before handing it over.
class QHttpAbstractInput : public QObject
{
    Q_OBJECT
public:
    ~QHttpAbstractInput() override;

    // Keeps the body for collectedData(). With atMost > 0 a longer body is
    // refused: the server answers 400, closes the connection and end() is not
    // emitted. Any body is at most qhttp::MaxBodySize long in any case.
    void collectData(qint64 atMost = -1);
    // The body, when collectData() was asked for; empty otherwise.
    QByteArray collectedData() const;

signals:
    // The whole message, body included, is there. Emitted once.
    void end();

protected:
    explicit QHttpAbstractInput(QByteArray body, QObject *parent = nullptr);

private:
    friend class detail::Connection;
    bool exceedsCollectLimit() const;

    QByteArray m_body;
    bool m_collect = false;
    qint64 m_collectLimit = -1;
};

} // namespace qhttp
