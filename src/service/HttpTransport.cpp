#include "service/HttpTransport.h"

#include "service/private/ContinuingDownload.h"
#include "service/private/HttpExchange.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Above this an answer to a report is no answer but a flood; it fails like a broken transfer.
constexpr qint64 reportAnswerLimit = qint64 { 64 } * 1024;

HttpExchangeSettings getSettings()
{
    HttpExchangeSettings settings;
    settings.userAgent = "VexelQuillmere";
    settings.connectMs = 5000;
    settings.sendMs = 15000;
    settings.receiveMs = 30000;
    return settings;
}

// "bytes first-last/total" of a 206 answer; false for anything else (an unknown total included).
bool parseContentRange(const QByteArray &value, qint64 *first, qint64 *last, qint64 *total)
{
    if (!value.startsWith("bytes "))
        return false;
    const QByteArray range = value.mid(6).trimmed();
    const int dash = range.indexOf('-');
    const int slash = range.indexOf('/');
    if (dash <= 0 || slash <= dash + 1)
        return false;
    bool ok1 = false;
    bool ok2 = false;
    bool ok3 = false;
    *first = range.left(dash).toLongLong(&ok1);
    *last = range.mid(dash + 1, slash - dash - 1).toLongLong(&ok2);
    *total = range.mid(slash + 1).toLongLong(&ok3);
    return ok1 && ok2 && ok3 && *first >= 0 && *last >= *first && *total > *last;
}

} // namespace

QByteArray fetchBytes(const QString &url, qint64 maxBytes)
{
    QByteArray body;
    bool tooLong = false;
    const HttpExchangeResult result
        = runHttpExchange(url, getSettings(), [&body, &tooLong, maxBytes](const char *data, qint64 size, qint64) {
              if (maxBytes >= 0 && size > maxBytes - body.size()) {
                  tooLong = true;
                  return false;
              }
              body.append(data, int(size));
              return true;
          });
    // A body that broke off midway is handed back as far as it came; the callers validate it.
    if (tooLong || result.interrupted || !result.statusAccepted())
        return QByteArray();
    return body;
}

bool downloadToFile(const QString &url, const QString &filePath, DownloadProgress progress)
{
    return downloadToFile(url, filePath, std::move(progress), {});
}

bool downloadToFile(const QString &url, const QString &filePath, DownloadProgress progress,
    std::function<void(const char *data, qint64 size)> onChunk)
{
    return downloadToFile(url, filePath, std::move(progress), std::move(onChunk), -1, nullptr);
}

bool downloadToFile(const QString &url, const QString &filePath, DownloadProgress progress,
    std::function<void(const char *data, qint64 size)> onChunk, qint64 exactSize, qint64 *sizeSeen)
{
    HttpExchangeSettings settings = getSettings();
    settings.largeBuffer = true;

    // The file is opened only once an accepted answer starts its body, so an error answer never
    // creates or truncates it.
    QFile file(filePath);
    bool openFailed = false;
    qint64 received = 0;
    qint64 announced = 0;
    const auto openFile = [&] {
        QDir().mkpath(QFileInfo(filePath).absolutePath());
        // Unbuffered, so that every write below really reaches the file and is checked.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            openFailed = true;
        return !openFailed;
    };
    const HttpExchangeResult result
        = runHttpExchange(url, settings, [&](const char *data, qint64 size, qint64 announcedLength) {
              // A length other than the expected one stops the transfer before its bytes reach the disk.
              if (exactSize >= 0 && (announcedLength > 0 && announcedLength != exactSize)) {
                  if (sizeSeen)
                      *sizeSeen = announcedLength;
                  return false;
              }
              if (exactSize >= 0 && size > exactSize - received) {
                  if (sizeSeen)
                      *sizeSeen = received + size;
                  return false;
              }
              if (!file.isOpen() && !openFile())
                  return false;
              announced = announcedLength;
              if (file.write(data, size) != size)
                  return false;
              received += size;
              if (onChunk)
                  onChunk(data, size);
              if (progress)
                  progress(received, announced);
              return true;
          });

    bool ok = result.complete && result.statusAccepted();
    // An accepted answer without a body leaves an empty file; one that broke off before its first
    // byte must still not leave an earlier file at the path.
    if (result.statusAccepted() && !file.isOpen() && !openFailed)
        ok = openFile() && ok;
    if (openFailed)
        return false; // nothing of ours to remove
    if (file.isOpen()) {
        ok = ok && file.flush();
        file.close();
        ok = ok && file.error() == QFileDevice::NoError;
        ok = ok && (announced == 0 || received == announced);
        if (!ok)
            file.remove();
    }
    return ok;
}

ContinuingDownload::ContinuingDownload(const QString &filePath, qint64 resumeFrom, qint64 exactSize,
    DownloadProgress progress, std::function<void(const char *data, qint64 size)> onChunk,
    std::function<bool(qint64 whole, qint64 kept)> beforeWrite)
    : m_file(filePath)
    , m_resumeFrom(resumeFrom)
    , m_exactSize(exactSize)
    , m_progress(std::move(progress))
    , m_onChunk(std::move(onChunk))
    , m_beforeWrite(std::move(beforeWrite))
{ }

HttpExchangeSettings ContinuingDownload::settings()
{
    HttpExchangeSettings settings = getSettings();
    settings.largeBuffer = true;
    if (m_resumeFrom > 0)
        settings.range = "bytes=" + QByteArray::number(m_resumeFrom) + '-';
    settings.onAnswer = [this](long status, const QByteArray &contentRange, qint64 announced) {
        return takeAnswer(status, contentRange, announced);
    };
    return settings;
}

HttpBodySink ContinuingDownload::sink()
{
    return [this](const char *data, qint64 size, qint64) { return write(data, size); };
}

// Decides, once per answer, whether it continues the file or replaces it, and opens the file.
bool ContinuingDownload::takeAnswer(long status, const QByteArray &contentRange, qint64 announced)
{
    m_decided = true;
    if (status == 206 && m_resumeFrom > 0) {
        qint64 first = 0;
        qint64 last = 0;
        qint64 total = 0;
        if (!parseContentRange(contentRange, &first, &last, &total) || first != m_resumeFrom || last != total - 1
            || (m_exactSize >= 0 && total != m_exactSize) || (announced > 0 && announced != total - first)) {
            m_stoppedHere = true;
            return false;
        }
        m_kept = m_resumeFrom;
        m_whole = total;
    } else {
        m_whole = announced;
        // A length other than the expected one stops the transfer before its bytes reach the disk.
        if (m_exactSize >= 0 && announced > 0 && announced != m_exactSize) {
            m_outcome.sizeSeen = announced;
            m_stoppedHere = true;
            return false;
        }
    }
    if (m_beforeWrite && !m_beforeWrite(m_whole, m_kept)) {
        m_stoppedHere = true;
        return false;
    }
    QDir().mkpath(QFileInfo(m_file.fileName()).absolutePath());
    // Unbuffered, so that every write below really reaches the file and is checked.
    if (m_kept > 0) {
        if (!m_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered) || m_file.size() < m_kept
            || !m_file.resize(m_kept) || !m_file.seek(m_kept)) {
            m_stoppedHere = true;
            return false;
        }
    } else if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        m_stoppedHere = true;
        return false;
    }
    return true;
}

// The bytes go from curl's buffer to the file and to the checksums, with no copy in between.
bool ContinuingDownload::write(const char *data, qint64 size)
{
    if (m_exactSize >= 0 && size > m_exactSize - m_kept - m_received) {
        m_outcome.sizeSeen = m_kept + m_received + size;
        m_stoppedHere = true;
        return false;
    }
    if (m_file.write(data, size) != size) {
        m_stoppedHere = true;
        return false;
    }
    m_received += size;
    if (m_onChunk)
        m_onChunk(data, size);
    if (m_progress)
        m_progress(m_kept + m_received, m_whole);
    return true;
}

ContinuedDownload ContinuingDownload::finish(const HttpExchangeResult &result)
{
    bool ok = result.complete && result.statusAccepted() && !m_stoppedHere;
    // An accepted answer without a body still decides: an empty file, or nothing added.
    if (ok && !m_decided)
        ok = takeAnswer(result.status, result.contentRange, 0);
    if (m_file.isOpen()) {
        ok = ok && m_file.flush();
        m_file.close();
        ok = ok && m_file.error() == QFileDevice::NoError;
    }
    ok = ok && (m_whole == 0 || m_kept + m_received == m_whole);
    ContinuedDownload outcome = m_outcome;
    outcome.ok = ok;
    outcome.keptBytes = m_kept;
    outcome.interrupted = result.interrupted;
    outcome.networkFailure = !ok && !m_stoppedHere && !result.interrupted
        && (result.networkFailure || (result.statusAccepted() && !result.complete)
            || (result.complete && m_whole > 0 && m_kept + m_received < m_whole));
    return outcome;
}

ContinuedDownload downloadContinuing(const QString &url, const QString &filePath, qint64 resumeFrom, qint64 exactSize,
    DownloadProgress progress, std::function<void(const char *data, qint64 size)> onChunk,
    std::function<bool(qint64 whole, qint64 kept)> beforeWrite)
{
    ContinuingDownload download(
        filePath, resumeFrom, exactSize, std::move(progress), std::move(onChunk), std::move(beforeWrite));
    return download.finish(runHttpExchange(url, download.settings(), download.sink()));
}

bool postJson(const QString &url, const QByteArray &body, QByteArray *response)
{
    HttpExchangeSettings settings;
    settings.userAgent = "VexelQuillmere";
    settings.contentType = "application/json; charset=utf-8";
    settings.post = true;
    settings.body = body;
    settings.connectMs = 4000;
    settings.sendMs = 8000;
    settings.receiveMs = 10000;

    QByteArray answer;
    const HttpExchangeResult result = runHttpExchange(url, settings, [&answer](const char *data, qint64 size, qint64) {
        if (size > reportAnswerLimit - answer.size())
            return false;
        answer.append(data, int(size));
        return true;
    });
    if (response && result.started)
        *response = answer;
    return result.complete && result.statusAccepted();
}
