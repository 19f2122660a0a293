/*
 * Times the engine's retries: pauses that double per retry and a rename tried again for a short
 * window. Both rest on a sleep cut into 20 ms slices that checks for interruption between slices.
 * Every duration goes through scaled, whose atomic factor tests set from any thread.
 */
#include "update/RetryPolicy.h"

#include "service/Interruption.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

constexpr int firstPauseMs = 500;
constexpr int renameWindowMs = 1000;
constexpr int renameStepMs = 50;
constexpr int pauseSliceMs = 20;

std::atomic<double> timingScale { 1.0 };

int scaled(int ms)
{
    // Never below 1 ms, so a tiny test scale still gives a positive wait.
    return std::max(1, int(std::lround(ms * timingScale.load())));
}

// Sleeps up to ms in short slices; false as soon as the thread is asked to stop.
bool sleepUnlessInterrupted(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        if (interruptionRequested())
            return false;
        QThread::msleep(ulong(std::min<qint64>(pauseSliceMs, ms - timer.elapsed())));
    }
    return !interruptionRequested();
}

} // namespace

bool pauseBeforeRetry(int retry)
{
    return sleepUnlessInterrupted(retryPauseMs(retry));
}

int retryPauseMs(int retry)
{
    // Doubles from 500 ms with the shift capped at 8: retry 1 gives 500, retry 3 gives 2000, retry
    // 9 or more 128000, and retry 0 or below 500.
    return scaled(firstPauseMs << std::clamp(retry - 1, 0, 8));
}

bool renameRetrying(const QString &from, const QString &to)
{
    return renameRetrying(from, to, [&from, &to] { return QFile::rename(from, to); });
}

bool renameRetrying(const QString &from, const QString &to, const std::function<bool()> &rename)
{
    // The first try runs at once, before any existence checks or waiting.
    if (rename())
        return true;
    QElapsedTimer timer;
    timer.start();
    const int window = scaled(renameWindowMs);
    while (timer.elapsed() < window) {
        // A missing source or a taken target will not change by waiting.
        if (!QFileInfo::exists(from) || QFileInfo::exists(to) || QFileInfo(to).isSymLink())
            return false;
        if (!sleepUnlessInterrupted(std::min(scaled(renameStepMs), window)))
            return false;
        if (rename())
            return true;
    }
    return false;
}

void setRetryTimingScaleForTesting(double scale)
{
    timingScale = scale > 0 ? scale : 1.0;
}
