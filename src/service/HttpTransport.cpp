#include "service/HttpTransport.h"

#include "service/private/HttpExchange.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Above this an answer to a report is no answer but a flood; it fails like a broken transfer.
constexpr qint64 reportAnswerLimit = qint64{64} * 1024;

HttpExchangeSettings getSettings()
{
    HttpExchangeSettings settings;
    settings.userAgent = "VexelQuillmere";
    settings.connectMs = 5000;
    settings.sendMs = 15000;
    settings.receiveMs = 30000;
    return settings;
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
