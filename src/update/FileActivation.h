#pragma once

#include "update/QueueProtocol.h"
#include "update/UpdateCallbacks.h"

#include <QString>

// Downloads entry beside its place (".update.part"), checks size and CRC-32, moves the old file to
// ".update.bak", activates the new one and drops the backup. On false, stage, message and detail
// say why, the old file is in place and no part file is left; an interrupted transfer fails as
// "download". Worker thread.
bool downloadAndActivate(const DownloadEntry &entry, const QString &baseUrl, qint64 bytesDone, qint64 totalBytes,
    ProgressCallback progress, TextCallback megabytes, QString &stage, QString &message, QString &detail);
