#pragma once

#include <QString>

#include <functional>

// How the engine tries again what failed only by bad luck. Worker thread.

// Further tries a transfer gets after a network failure (refused, reset or silent connection, 5xx, a
// body cut short); verdicts (4xx, size or CRC mismatch, an unsafe entry) get none.
constexpr int transferRetries = 3;

// Waits before retry number retry (1 to transferRetries): 0.5 s, 1 s, 2 s. False, at once, when the
// calling thread's interruption is requested before or during the pause.
bool pauseBeforeRetry(int retry);

// The length of that pause in milliseconds (test scale applied), for a caller that keeps other work
// going while one transfer waits for its retry.
int retryPauseMs(int retry);

// QFile::rename, tried again for about a second while it fails with the source still there and the
// target free: another program holding the file (an antivirus, an indexer; on Windows a sharing
// violation) lets go of it soon. An interruption ends the waiting.
bool renameRetrying(const QString &from, const QString &to);

// The same for another way of renaming from to to (a folder's, through QDir::rename).
bool renameRetrying(const QString &from, const QString &to, const std::function<bool()> &rename);

// For tests only: multiplies the retry pauses and the rename window by scale; 1 restores them.
void setRetryTimingScaleForTesting(double scale);
