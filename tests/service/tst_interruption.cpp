/*
 * Checks that interruptionRequested reports only the calling thread's own interruption flag. It is
 * false on the test's main thread. On a worker it is false before its QThread is asked to stop and
 * true afterwards, while the thread that asked stays unflagged.
 */
#include "service/Interruption.h"

#include <QThread>
#include <QtTest>

#include <atomic>

class InterruptionTest : public QObject
{
    Q_OBJECT

private slots:
    void mainThreadIsNeverInterrupted() { QVERIFY(!interruptionRequested()); }

    void seesRequestOnItsOwnThreadOnly()
    {
        std::atomic<bool> release { false };
        std::atomic<int> before { -1 };
        std::atomic<int> after { -1 };
        QThread *thread = QThread::create([&] {
            before = interruptionRequested() ? 1 : 0;
            while (!release)
                QThread::yieldCurrentThread();
            after = interruptionRequested() ? 1 : 0;
        });
        thread->start();
        // Waiting for the first reading before calling requestInterruption makes sure the 0 was
        // read before the request rather than racing with it.
        QTRY_COMPARE_WITH_TIMEOUT(before.load(), 0, 10000);
        thread->requestInterruption();
        QVERIFY(!interruptionRequested()); // the asking thread is not interrupted itself
        release = true;
        QVERIFY(thread->wait(10000));
        delete thread;
        QCOMPARE(after.load(), 1);
    }
};

QTEST_GUILESS_MAIN(InterruptionTest)
#include "tst_interruption.moc"
