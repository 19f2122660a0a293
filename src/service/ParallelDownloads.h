#pragma once

#include "service/HttpTransport.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

// Several downloads of downloadContinuing's kind at once, all driven on the calling thread (libcurl's
// multi interface): while one waits for its server, the others receive. Each download sends the
// request, judges the answer and writes its file exactly as downloadContinuing does, with the same
// time-outs; the connections are kept and reused from one download to the next. The caller decides
// how many run at once. One object per thread; blocking only inside wait().
class ParallelDownloads
{
public:
    struct Ended
    {
        int id = 0;
        ContinuedDownload outcome;
    };

    ParallelDownloads();
    ~ParallelDownloads(); // stops what still runs, leaving its file as it is
    ParallelDownloads(const ParallelDownloads &) = delete;
    ParallelDownloads &operator=(const ParallelDownloads &) = delete;

    // Starts a download with downloadContinuing's arguments and returns its id. The callables are
    // called on this thread, from inside wait().
    int start(const QString &url, const QString &filePath, qint64 resumeFrom, qint64 exactSize,
        DownloadProgress progress, std::function<void(const char *data, qint64 size)> onChunk,
        std::function<bool(qint64 whole, qint64 kept)> beforeWrite);

    // Blocks until at least one download ended, until timeoutMs passed (0: only what is ready now;
    // -1: no limit) or until the thread's interruption is requested, which ends every running
    // download as interrupted. With nothing running it waits out the time (interruptibly) and returns
    // nothing. Returns the downloads that ended, each exactly once.
    QList<Ended> wait(int timeoutMs);

    // Ends a running download at once, without an outcome; its file stays as it is.
    void stop(int id);

    int running() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
