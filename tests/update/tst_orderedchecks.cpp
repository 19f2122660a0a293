#include "update/OrderedChecks.h"

#include <QAtomicInt>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QtTest>

#include <memory>

class OrderedChecksTest : public QObject
{
    Q_OBJECT

private slots:
    void deliversInOrderWhateverOrderChecksEnd();
    void passesInterruptionOnToHelpers();
};

// The first checks are the slowest, so later ones end first; the results still come in index order,
// each once, on the calling thread, and more than one thread did the checking where there are cores.
void OrderedChecksTest::deliversInOrderWhateverOrderChecksEnd()
{
    constexpr int count = 40;
    QMutex mutex;
    QSet<QThread *> checkers;
    QList<int> delivered;
    QList<bool> results;
    QThread *const caller = QThread::currentThread();
    runOrderedChecks(
        count,
        [&](int i) {
            QThread::msleep(ulong(i < 4 ? 60 : 1));
            QMutexLocker lock(&mutex);
            checkers.insert(QThread::currentThread());
            return i % 3 != 0;
        },
        [&](int i, bool fine) {
            QCOMPARE(QThread::currentThread(), caller);
            delivered.append(i);
            results.append(fine);
        });
    QCOMPARE(delivered.size(), count);
    for (int i = 0; i < count; ++i) {
        QCOMPARE(delivered.at(i), i);
        QCOMPARE(results.at(i), i % 3 != 0);
    }
    if (QThread::idealThreadCount() > 1)
        QVERIFY(checkers.size() > 1);
}

// A stop asked of the calling thread reaches the checks running on helper threads, which give up.
void OrderedChecksTest::passesInterruptionOnToHelpers()
{
    if (QThread::idealThreadCount() < 2)
        QSKIP("one core: no helper thread to pass the stop on to");
    QAtomicInt stoppedHelpers;
    QAtomicInt deliveredCount;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        runOrderedChecks(
            8,
            [&](int) {
                // Runs until someone asks this thread to stop (never longer than 20 s).
                for (int waited = 0; waited < 20000; waited += 5) {
                    if (QThread::currentThread()->isInterruptionRequested()) {
                        stoppedHelpers.fetchAndAddOrdered(1);
                        return false;
                    }
                    QThread::msleep(5);
                }
                return true;
            },
            [&](int, bool) { deliveredCount.fetchAndAddOrdered(1); });
    }));
    thread->start();
    QThread::msleep(100);
    thread->requestInterruption();
    QVERIFY(thread->wait(10000));
    QCOMPARE(deliveredCount.loadAcquire(), 8);
    QCOMPARE(stoppedHelpers.loadAcquire(), 8);
}

QTEST_GUILESS_MAIN(OrderedChecksTest)
#include "tst_orderedchecks.moc"
