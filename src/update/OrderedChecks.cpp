/*
 * Hands out indexes from a shared atomic counter to the calling thread and its helpers, keeps each
 * result in its own slot, and delivers the slots to onChecked in index order on the calling thread
 * only. Helpers are joined before return because they reference the shared work on this stack.
 */
#include "update/OrderedChecks.h"

#include "service/Interruption.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int maxThreads = 4;

struct SharedWork
{
    const std::function<bool(int)> &check;
    const int count;
    std::atomic<int> next { 0 };
    std::unique_ptr<std::atomic<signed char>[]> results; // -1 until checked
    std::mutex mutex;
    std::condition_variable checked;

    SharedWork(const std::function<bool(int)> &checkOne, int total)
        : check(checkOne)
        , count(total)
        , results(new std::atomic<signed char>[std::size_t(std::max(total, 1))])
    {
        for (int i = 0; i < total; ++i)
            results[std::size_t(i)].store(-1);
    }

    // Takes the next unchecked index and checks it; false when none is left.
    bool checkNext()
    {
        const int index = next.fetch_add(1);
        if (index >= count)
            return false;
        const bool fine = check(index);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Stored under the mutex so the waiting thread cannot test the slot, miss this store,
            // and then miss the notify.
            results[std::size_t(index)].store(fine ? 1 : 0);
        }
        checked.notify_all();
        return true;
    }
};

} // namespace

void runOrderedChecks(int count, const std::function<bool(int)> &check, const std::function<void(int, bool)> &onChecked)
{
    SharedWork work(check, count);
    // The calling thread counts as one, so at most three helpers start, and none beyond count: a
    // count of 2 starts one helper.
    const int threads = std::clamp(QThread::idealThreadCount(), 1, maxThreads);
    std::vector<std::unique_ptr<QThread>> helpers;
    for (int i = 1; i < threads && i < count; ++i) {
        helpers.emplace_back(QThread::create([&work] {
            while (work.checkNext()) { }
        }));
        helpers.back()->start();
    }

    int delivered = 0;
    const auto deliverReady = [&] {
        while (delivered < count) {
            const signed char result = work.results[std::size_t(delivered)].load();
            if (result < 0)
                return;
            onChecked(delivered, result == 1);
            ++delivered;
        }
    };
    const auto passOnInterruption = [&] {
        if (interruptionRequested()) {
            for (const auto &helper : helpers)
                helper->requestInterruption();
        }
    };
    // This thread checks too, and between its own checks hands on what is in.
    for (;;) {
        passOnInterruption();
        deliverReady();
        if (!work.checkNext())
            break;
    }
    while (delivered < count) {
        passOnInterruption();
        {
            std::unique_lock<std::mutex> lock(work.mutex);
            // The timeout lets an interruption reach the helpers even while a slow check holds
            // back the next result.
            work.checked.wait_for(
                lock, std::chrono::milliseconds(50), [&] { return work.results[std::size_t(delivered)].load() >= 0; });
        }
        deliverReady();
    }
    for (const auto &helper : helpers)
        helper->wait();
}
