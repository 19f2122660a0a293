#pragma once

#include <QString>

#include <optional>

// Room on the volume that an update writes to, checked before it starts rather than found out by a
// failing write. Plain functions; any thread.

// Bytes an unprivileged program may still write on the volume that holds path (the nearest existing
// folder up the path when path does not exist yet); -1 when it cannot be told.
qint64 freeBytesAt(const QString &path);

// A run that does not fit: needed bytes against the free ones.
struct DiskShortfall
{
    qint64 needed = 0;
    qint64 available = 0;

    // "necessario=N livre=M", in bytes, the detail of the error report (as the archive's unpacking
    // has always given it).
    QString detail() const;
    // The player's text, naming the space needed in MB (or GB above 1 GiB), as the launcher writes sizes.
    QString playerMessage() const;
};

// Needed against free space at path; a shortfall when needed exceeds what is free. Nothing when it
// fits or the free space cannot be told.
std::optional<DiskShortfall> checkDiskSpace(const QString &path, qint64 needed);

// The shortfall a detail text of the form above names; nothing for any other text.
std::optional<DiskShortfall> shortfallFromDetail(const QString &detail);
