#pragma once

#include "service/HttpTransport.h"
#include "service/private/HttpExchange.h"

#include <QFile>

// The state of one downloadContinuing transfer between its request and its result, so that the
// blocking call and ParallelDownloads judge answers alike. Lives at a fixed address while its
// exchange runs (the settings and the sink point into it). Internal to the service layer.
class ContinuingDownload
{
public:
    ContinuingDownload(const QString &filePath, qint64 resumeFrom, qint64 exactSize, DownloadProgress progress,
        std::function<void(const char *data, qint64 size)> onChunk,
        std::function<bool(qint64 whole, qint64 kept)> beforeWrite);
    ContinuingDownload(const ContinuingDownload &) = delete;
    ContinuingDownload &operator=(const ContinuingDownload &) = delete;

    HttpExchangeSettings settings();
    HttpBodySink sink();
    // Once the exchange ended: closes the file and says how the transfer went.
    ContinuedDownload finish(const HttpExchangeResult &result);

private:
    bool takeAnswer(long status, const QByteArray &contentRange, qint64 announced);
    bool write(const char *data, qint64 size);

    QFile m_file;
    const qint64 m_resumeFrom;
    const qint64 m_exactSize;
    const DownloadProgress m_progress;
    const std::function<void(const char *data, qint64 size)> m_onChunk;
    const std::function<bool(qint64 whole, qint64 kept)> m_beforeWrite;
    ContinuedDownload m_outcome;
    bool m_decided = false;
    bool m_stoppedHere = false; // our own verdict, never a network failure
    qint64 m_kept = 0;
    qint64 m_whole = 0;
    qint64 m_received = 0; // bytes of this answer
};
