#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// (bytes received so far, announced length or 0 when the server sent none). Called on the
// downloading thread after each chunk is on disk; an empty callable is never called.
using DownloadProgress = std::function<void(qint64 received, qint64 announced)>;

// Blocking HTTP operations over libcurl, user agent "VexelQuillmere". Each call uses its own
// handle; any thread. Only http and https are accepted, for the first request and every redirect,
// and a redirect from https to http is refused.
//
// A transfer running on a QThread whose interruption was requested (QThread::requestInterruption)
// stops within about a second and fails like any other failure (a partial download is removed).

// The response body; empty on any failure, a status outside 200..299 or an empty body. A body that
// breaks off midway comes back truncated.
QByteArray fetchBytes(const QString &url);

// True when the whole body is in filePath. Streams to disk in bounded memory; a failed download
// leaves no file behind, except when the file could not be opened at all.
bool downloadToFile(const QString &url, const QString &filePath, DownloadProgress progress);

// POSTs body as JSON. True when sent, accepted (2xx) and the whole answer read. response, when
// given, receives what was read (emptied once the request was sent).
bool postJson(const QString &url, const QByteArray &body, QByteArray *response = nullptr);
