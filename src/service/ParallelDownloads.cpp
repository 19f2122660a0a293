/*
 * Pairs each exchange of one HttpExchangeGroup with the ContinuingDownload that supplies its
 * settings and sink, keyed by the group's id. wait lets the group drive the transfers and turns
 * each ended result into an outcome through that download's finish. stop and the destructor abort
 * the exchange before dropping the download, so no sink call reaches a destroyed object.
 */
#include "service/ParallelDownloads.h"

#include "service/Interruption.h"
#include "service/private/ContinuingDownload.h"
#include "service/private/HttpExchange.h"

#include <QElapsedTimer>
#include <QHash>
#include <QThread>

#include <algorithm>
#include <memory>

namespace {

// Longest sleep between two looks at the interruption flag when nothing runs.
constexpr int idleSliceMs = 20;

} // namespace

struct ParallelDownloads::Private
{
    HttpExchangeGroup group;
    // By exchange id; each at a fixed address while its exchange runs.
    QHash<int, std::shared_ptr<ContinuingDownload>> downloads;
};

ParallelDownloads::ParallelDownloads()
    : d(std::make_unique<Private>())
{ }

ParallelDownloads::~ParallelDownloads()
{
    const QList<int> ids = d->downloads.keys();
    for (const int id : ids)
        stop(id);
}

int ParallelDownloads::start(const QString &url, const QString &filePath, qint64 resumeFrom, qint64 exactSize,
    DownloadProgress progress, std::function<void(const char *data, qint64 size)> onChunk,
    std::function<bool(qint64 whole, qint64 kept)> beforeWrite)
{
    auto download = std::make_shared<ContinuingDownload>(
        filePath, resumeFrom, exactSize, std::move(progress), std::move(onChunk), std::move(beforeWrite));
    // Shared ownership keeps the download at a fixed address while the group's settings and sink
    // point into it.
    const int id = d->group.start(url, download->settings(), download->sink());
    d->downloads.insert(id, download);
    return id;
}

QList<ParallelDownloads::Ended> ParallelDownloads::wait(int timeoutMs)
{
    QList<Ended> ended;
    // With nothing running, the group has nothing to drive, so the time is slept out in slices of
    // at most 20 ms, checking for interruption between them. For example, timeoutMs 50 sleeps 20,
    // 20, then about 10.
    if (d->group.running() == 0) {
        QElapsedTimer timer;
        timer.start();
        while (timeoutMs != 0 && !interruptionRequested() && (timeoutMs < 0 || timer.elapsed() < timeoutMs))
            QThread::msleep(
                ulong(timeoutMs < 0 ? idleSliceMs : std::min<qint64>(idleSliceMs, timeoutMs - timer.elapsed())));
        return ended;
    }
    const QList<HttpExchangeGroup::Ended> results = d->group.wait(timeoutMs);
    for (const HttpExchangeGroup::Ended &result : results) {
        // take removes the entry, so each outcome is produced once; an id without an entry is
        // skipped.
        const std::shared_ptr<ContinuingDownload> download = d->downloads.take(result.id);
        if (download)
            ended.append(Ended { result.id, download->finish(result.result) });
    }
    return ended;
}

void ParallelDownloads::stop(int id)
{
    d->group.abort(id);
    d->downloads.remove(id); // closes the file
}

int ParallelDownloads::running() const
{
    return d->group.running();
}
