#pragma once

#include "update/QueueProtocol.h"

#include <QList>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

// Files an incremental run fetches ahead of their turn: up to parallelTransfers entries from the
// one whose turn it is, over reused connections, while the run still checks and activates them one
// by one in queue order. Only the entry whose turn it is speaks (its progress, its failure); what
// was fetched ahead waits as a checked part file until its turn, and goes when the run stops before
// it. Worker thread; one object per run's download phase.

constexpr int parallelTransfers = 8;

class DownloadWindow
{
public:
    // entries is the run's needed list; inPlace marks those it will not fetch. Both must outlive the
    // window.
    DownloadWindow(const QList<DownloadEntry> &entries, const QVector<bool> &inPlace, const QString &baseUrl,
        const QString &dataFolder);
    ~DownloadWindow(); // abandon()
    DownloadWindow(const DownloadWindow &) = delete;
    DownloadWindow &operator=(const DownloadWindow &) = delete;

    // Files of 1 MiB or more take the single resumable path with its record (downloadAndActivate),
    // one at a time: they are bound by bandwidth, not by round trips. Nothing after such an entry
    // starts before it is done.
    static bool goesAlone(const DownloadEntry &entry);

    // Brings entry index (whose turn it is: every earlier entry is done) to a complete part file that
    // passed the size and checksum checks, fetching later entries meanwhile. progress gets the bytes
    // of this entry's part as they grow, never less than before. On false stage, message and detail
    // are this entry's failure, as downloadAndActivate would give it.
    bool fetch(int index, const std::function<void(qint64 received)> &progress, QString &stage, QString &message,
        QString &detail);

    // The run stops at the entry whose turn it is: everything fetched ahead stops and its part file
    // goes. That entry's own part stays only when a stop of the thread interrupted it.
    void abandon();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
