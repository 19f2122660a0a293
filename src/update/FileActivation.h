#pragma once

#include "update/QueueProtocol.h"
#include "update/UpdateCallbacks.h"

#include <QSet>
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

// The steps of downloadAndActivate, for a caller that runs the transfers itself (several at once).
// Worker thread.

// Where the entry is fetched from: its downloadUrl, or the server's "/files/" address with "?v=".
QString downloadAddressOf(const DownloadEntry &entry, const QString &baseUrl);

// entry.localPath + ".update.part".
QString partPathOf(const DownloadEntry &entry);

// Readies the entry's place for its transfer: obstacles in "client/" go, a backup left without its
// file is put back, an old backup goes. False, with stage "download", for a plain-http address under
// an https server (its part file is then removed).
bool prepareEntryPlace(
    const DownloadEntry &entry, const QString &baseUrl, QString &stage, QString &message, QString &detail);

// The address check of prepareEntryPlace alone, for a transfer started while the place is tidy.
bool checkEntryAddress(
    const DownloadEntry &entry, const QString &baseUrl, QString &stage, QString &message, QString &detail);

// True when prepareEntryPlace would change nothing at the entry's place other than removing an old
// backup beside a file that is there: a transfer may then start before the entry's turn.
// plainFolders, when given, remembers the folders found plain, so that the many files of one folder
// do not look at it again.
bool entryPlaceIsTidy(const DownloadEntry &entry, QSet<QString> *plainFolders = nullptr);

// Judges a complete part file by the published size, CRC-32 and (from a signed queue) SHA-256, given
// the checksums computed while it was written. On false, stage, message and detail say which failed.
bool judgeDownloadedPart(const DownloadEntry &entry, quint32 crc, const QByteArray &sha256, QString &stage,
    QString &message, QString &detail);

// Puts a judged part file in place: the old file to ".update.bak", the part to its name, the backup
// removed. On false ("backup" or "ativacao") the old file is in place and the part is gone.
bool activateDownloadedPart(const DownloadEntry &entry, QString &stage, QString &message, QString &detail);
