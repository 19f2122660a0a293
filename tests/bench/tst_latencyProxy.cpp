// quillmere-latency-proxy, the real program between real sockets: every byte arrives unchanged, a
// client's connection stays one connection to the target for as long as the client keeps it, and
// the end of a stream reaches the other side after the bytes before it. How long the proxy holds
// the bytes is for scripts/bench to show, not for a test.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr int waitMs = 20000;

// A child that dies with the test, so an aborted test leaves no proxy behind.
class ChildProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
};

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// The target's end of one relayed connection: everything it received, and whether it ended.
struct Accepted
{
    QTcpSocket *socket = nullptr;
    QByteArray received;
    bool ended = false;
};

} // namespace

class tst_LatencyProxy : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void relaysBytesUnchangedOnKeptAliveConnections();
    void passesEndOfStreamOnAfterTheBytes_data();
    void passesEndOfStreamOnAfterTheBytes();
    void closesClientWhenTargetRefuses();

private:
    bool startProxy(quint16 targetPort);
    std::unique_ptr<QTcpSocket> connectClient();
    Accepted *acceptedStartingWith(const QByteArray &prefix);

    QTcpServer m_target;
    std::vector<std::unique_ptr<Accepted>> m_accepted;
    ChildProcess m_proxy;
    quint16 m_proxyPort = 0;
};

void tst_LatencyProxy::init()
{
    QVERIFY2(m_target.listen(QHostAddress::LocalHost), qPrintable(m_target.errorString()));
    connect(&m_target, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_target.nextPendingConnection()) {
            m_accepted.push_back(std::make_unique<Accepted>());
            Accepted *accepted = m_accepted.back().get();
            accepted->socket = socket;
            connect(socket, &QTcpSocket::readyRead, this,
                [accepted] { accepted->received += accepted->socket->readAll(); });
            // Qt hands the last bytes over in readyRead, before it closes the socket.
            connect(socket, &QTcpSocket::disconnected, this, [accepted] { accepted->ended = true; });
        }
    });
}

void tst_LatencyProxy::cleanup()
{
    if (m_proxy.state() != QProcess::NotRunning) {
        m_proxy.kill();
        m_proxy.waitForFinished();
    }
    m_target.close();
    disconnect(&m_target, nullptr, this, nullptr);
    for (const auto &accepted : m_accepted)
        delete accepted->socket; // before the records its handlers write to
    m_accepted.clear();
}

bool tst_LatencyProxy::startProxy(quint16 targetPort)
{
    m_proxy.start(QStringLiteral(QUILLMERE_LATENCY_PROXY),
        { QStringLiteral("--target"), QStringLiteral("127.0.0.1:%1").arg(targetPort), QStringLiteral("--rtt-ms"),
            QStringLiteral("2") });
    if (!m_proxy.waitForStarted(waitMs))
        return false;
    while (!m_proxy.canReadLine()) {
        if (!m_proxy.waitForReadyRead(waitMs))
            return false;
    }
    const QByteArray line = m_proxy.readLine().trimmed();
    if (!line.startsWith("listening="))
        return false;
    m_proxyPort = quint16(line.mid(10).toUInt());
    return m_proxyPort != 0;
}

std::unique_ptr<QTcpSocket> tst_LatencyProxy::connectClient()
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, m_proxyPort);
    return socket;
}

Accepted *tst_LatencyProxy::acceptedStartingWith(const QByteArray &prefix)
{
    for (const auto &accepted : m_accepted)
        if (accepted->received.startsWith(prefix))
            return accepted.get();
    return nullptr;
}

void tst_LatencyProxy::relaysBytesUnchangedOnKeptAliveConnections()
{
    QVERIFY2(startProxy(m_target.serverPort()), "the proxy did not start");

    // Eight clients at once, as aria2c -j8; two turns each on the same connection. One answer
    // is larger than the proxy's window, so the relay must stop reading and go on.
    constexpr int clients = 8;
    QList<QByteArray> received; // outlives the sockets, whose handlers write to it
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < clients; ++i) {
        sockets.push_back(connectClient());
        received.append(QByteArray());
        QTcpSocket *socket = sockets.back().get();
        connect(socket, &QTcpSocket::readyRead, this, [socket, &received, i] { received[i] += socket->readAll(); });
    }
    QList<Accepted *> ends;
    for (int turn = 0; turn < 2; ++turn) {
        QList<QByteArray> requests;
        QList<QByteArray> answers;
        for (int i = 0; i < clients; ++i) {
            const QByteArray tag = QByteArray::number(turn) + QByteArray::number(i) + ':';
            requests.append(tag + randomBytes(1000 + 9000 * i, quint32(100 * turn + i)));
            answers.append(
                randomBytes(i == 3 && turn == 1 ? 6 << 20 : 4096 + 70000 * i, quint32(1000 + 100 * turn + i)));
            received[i].clear();
            QCOMPARE(sockets[size_t(i)]->write(requests[i]), qint64(requests[i].size()));
        }
        for (int i = 0; i < clients; ++i) {
            if (turn == 0) {
                QTRY_VERIFY_WITH_TIMEOUT(acceptedStartingWith(requests[i].left(3)), waitMs);
                ends.append(acceptedStartingWith(requests[i].left(3)));
            }
            Accepted *end = ends[i];
            QTRY_COMPARE_WITH_TIMEOUT(end->received.size(), requests[i].size(), waitMs);
            QVERIFY(end->received == requests[i]);
            end->received.clear();
            QCOMPARE(end->socket->write(answers[i]), qint64(answers[i].size()));
        }
        for (int i = 0; i < clients; ++i) {
            QTRY_COMPARE_WITH_TIMEOUT(received[i].size(), answers[i].size(), waitMs);
            QVERIFY2(received[i] == answers[i], qPrintable(QStringLiteral("client %1, turn %2").arg(i).arg(turn)));
        }
    }
    // Kept alive: one connection to the target for each client, for both turns.
    QCOMPARE(int(m_accepted.size()), clients);
    for (const auto &accepted : m_accepted)
        QVERIFY(!accepted->ended);
}

void tst_LatencyProxy::passesEndOfStreamOnAfterTheBytes_data()
{
    QTest::addColumn<bool>("clientEnds");
    QTest::newRow("client ends its sending") << true;
    QTest::newRow("target closes after its answer") << false;
}

void tst_LatencyProxy::passesEndOfStreamOnAfterTheBytes()
{
    QFETCH(bool, clientEnds);
    QVERIFY2(startProxy(m_target.serverPort()), "the proxy did not start");
    QByteArray received; // outlive the socket, whose handlers write to them
    bool clientSawEnd = false;
    const std::unique_ptr<QTcpSocket> client = connectClient();
    connect(client.get(), &QTcpSocket::readyRead, this, [&] { received += client->readAll(); });
    connect(client.get(), &QTcpSocket::disconnected, this, [&] { clientSawEnd = true; });
    QVERIFY2(client->waitForConnected(waitMs), qPrintable(client->errorString()));

    const QByteArray request = randomBytes(200000, 7);
    QCOMPARE(client->write(request), qint64(request.size()));
    QTRY_COMPARE_WITH_TIMEOUT(int(m_accepted.size()), 1, waitMs);
    Accepted *end = m_accepted.front().get();
    QTRY_COMPARE_WITH_TIMEOUT(end->received.size(), request.size(), waitMs);

    if (clientEnds) {
        QCOMPARE(::shutdown(int(client->socketDescriptor()), SHUT_WR), 0);
        QTRY_VERIFY_WITH_TIMEOUT(end->ended, waitMs);
        QVERIFY(end->received == request);
        // The target's close answers the client's end; it reaches the client too.
        QTRY_VERIFY_WITH_TIMEOUT(clientSawEnd, waitMs);
    } else {
        const QByteArray answer = randomBytes(300000, 8);
        QCOMPARE(end->socket->write(answer), qint64(answer.size()));
        end->socket->disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(clientSawEnd, waitMs);
        QVERIFY(received == answer);
    }
}

void tst_LatencyProxy::closesClientWhenTargetRefuses()
{
    QTcpServer gone;
    QVERIFY(gone.listen(QHostAddress::LocalHost));
    const quint16 closedPort = gone.serverPort();
    gone.close();
    QVERIFY2(startProxy(closedPort), "the proxy did not start");

    const std::unique_ptr<QTcpSocket> client = connectClient();
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, waitMs);
    QByteArray errors;
    QTRY_VERIFY_WITH_TIMEOUT((errors += m_proxy.readAllStandardError()).contains("target unreachable"), waitMs);
}

QTEST_GUILESS_MAIN(tst_LatencyProxy)
#include "tst_latencyProxy.moc"
