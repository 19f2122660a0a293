#pragma once

#include "service/HttpTransport.h"

#include <QString>

#include <functional>

// A download of the update (one queue file into its ".update.part", or the full archive) that picks
// up where an earlier attempt stopped. Within a run a network failure is tried again, up to
// transferRetries times after short pauses, each try continuing the partial file. Across runs the
// resume record (resumeRecordPath) names the partial file, its address, whole size and published
// CRC-32; the next transfer of the very same file continues it, any other transfer starts from byte
// 0. Worker thread, blocking.

struct ResumableTransfer
{
    QString address;
    QString filePath; // the partial file
    qint64 size = -1; // published size; -1 when only the answer tells it (the archive)
    QString crc32; // published checksum, empty when none is published
    bool sha256 = false; // a signed SHA-256 is published too: hash it beside the CRC-32
};

struct TransferOutcome
{
    bool ok = false; // filePath holds the whole body
    bool interrupted = false; // stopped on request: the partial file and its record stay
    bool continued = false; // bytes of an earlier attempt were kept
    bool stoppedBeforeWrite = false; // beforeWrite said no
    qint64 sizeSeen = -1; // a whole length other than size, as the server gave it
    quint32 crc = 0; // CRC-32 of the whole file, for transfers with a published checksum
    QByteArray sha256; // SHA-256 of the whole file, for transfers with sha256 set
};

// Runs the transfer. progress gets whole-file figures (bytes in the file, whole length or 0).
// beforeWrite, when set, sees each accepted answer's whole length and the bytes it keeps before
// anything is written; false ends the transfer at once. The partial file stays after any false
// result; the caller removes it (with discardTransfer) unless the transfer was interrupted.
TransferOutcome runResumableTransfer(const ResumableTransfer &transfer, const DownloadProgress &progress,
    const std::function<bool(qint64 whole, qint64 kept)> &beforeWrite = {});

// Removes the partial file, and the resume record when it names this file.
void discardTransfer(const ResumableTransfer &transfer);
