#pragma once

#include "update/QueueProtocol.h"
#include "update/UpdateCallbacks.h"

#include <QString>

// Downloads entry beside its place (".update.part"), checks size, CRC-32 and, from a signed queue,
// SHA-256, moves the old file to ".update.bak", activates the new one and drops the backup. A
// network failure is tried again (RetryPolicy), continuing the part file, and so is a part left by
// an earlier attempt at the same file (ResumableTransfer); a rename that another program blocks is
// retried for about a second. On false, stage, message and detail say why and the old file is in
// place; no part file is left, except after an interrupted transfer (failing as "download"), whose
// part stays for the next run to continue. Worker thread.
bool downloadAndActivate(const DownloadEntry &entry, const QString &baseUrl, qint64 bytesDone, qint64 totalBytes,
    ProgressCallback progress, TextCallback megabytes, QString &stage, QString &message, QString &detail);

// What a download reports after each chunk, for received bytes of a file that starts at bytesDone of
// the run's totalBytes: the run's megabyte text and, with a total, its progress between 10 and 90.
void reportDownloadProgress(qint64 bytesDone, qint64 totalBytes, qint64 received, const ProgressCallback &progress,
    const TextCallback &megabytes);
