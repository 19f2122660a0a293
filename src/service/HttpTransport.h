#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// (bytes received so far, announced length or 0 when the server sent none). Called on the
// downloading thread after each chunk is on disk; an empty callable is never called.
using DownloadProgress = std::function<void(qint64 received, qint64 announced)>;

// Once per process, before any thread makes a request; main() calls it. Every operation also
// makes sure of it, for programs that do not.
void initializeHttp();

// Blocking HTTP operations over libcurl, user agent "VexelQuillmere". Any thread; each thread keeps
// its own handle, so that consecutive calls reuse their connections. Only http and https are
// accepted, for the first request and every redirect (at most 10), and once a request went over
// https a redirect to http is refused. TLS certificates are verified; a proxy comes from the
// environment as curl reads it. Time-outs: connect 5 s (POST 4 s); a pause of 15 s while sending
// (POST 8 s) or 30 s while waiting for or reading the answer (POST 10 s) fails the request.
//
// A transfer running on a QThread whose interruption was requested (QThread::requestInterruption)
// stops within about a second and fails like any other failure (a partial download is removed).

// The response body; empty on any failure, a status outside 200..299 or an empty body. A body that
// breaks off midway comes back truncated. With maxBytes >= 0, a body longer than that is read no
// further and fails the request (empty), so an endless answer cannot exhaust memory.
QByteArray fetchBytes(const QString &url, qint64 maxBytes = -1);

// True when the whole body is in filePath. Streams to disk in bounded memory; a failed download
// leaves no file behind, except when the file could not be opened at all.
bool downloadToFile(const QString &url, const QString &filePath, DownloadProgress progress);

// The same, with onChunk (when set) called with each chunk's bytes right after they were written
// and before progress, so that a caller can checksum the file while it is being written.
bool downloadToFile(const QString &url, const QString &filePath, DownloadProgress progress,
    std::function<void(const char *data, qint64 size)> onChunk);

// The same, for a file whose size is known (exactSize >= 0): an announced length other than exactSize
// stops the transfer before anything is written, and a body passing exactSize stops as soon as it
// does; both fail, leave no file, and put the announced length or the bytes received so far into
// sizeSeen (when given). sizeSeen is left alone on any other failure.
bool downloadToFile(const QString &url, const QString &filePath, DownloadProgress progress,
    std::function<void(const char *data, qint64 size)> onChunk, qint64 exactSize, qint64 *sizeSeen);

// How downloadContinuing ended.
struct ContinuedDownload
{
    bool ok = false; // the file holds the whole body
    // The connection was refused, reset or went quiet, the server answered 5xx, or the body broke
    // off: another try may get through. False for verdicts (4xx, a wrong Content-Range, a size that
    // is not the expected one), for a stop by beforeWrite and for an interruption.
    bool networkFailure = false;
    bool interrupted = false;
    qint64 keptBytes = 0; // bytes of the earlier file that the answer continued; 0 when it started over
    qint64 sizeSeen = -1; // as downloadToFile's: the whole length when it was not exactSize
};

// Downloads url into filePath, continuing the file when resumeFrom > 0: it asks for the bytes from
// resumeFrom on ("Range: bytes=N-"), appends a 206 answer whose Content-Range is exactly
// "bytes resumeFrom-(total-1)/total" (total being exactSize when that is known), and writes a 200
// answer over the file from byte 0. Any other answer fails. With resumeFrom 0 the request and the
// file are those of downloadToFile. exactSize as downloadToFile's.
//
// progress gets whole-file figures (bytes in the file so far, whole length or 0), onChunk only the
// bytes of this answer. beforeWrite, when set, is called once the answer is accepted and before
// the file is opened, with the whole length (0 when unknown) and the bytes kept; false stops the
// transfer. Unlike downloadToFile this never removes the file: what a failed transfer leaves is the
// caller's to continue or to remove.
ContinuedDownload downloadContinuing(const QString &url, const QString &filePath, qint64 resumeFrom, qint64 exactSize,
    DownloadProgress progress, std::function<void(const char *data, qint64 size)> onChunk,
    std::function<bool(qint64 whole, qint64 kept)> beforeWrite);

// POSTs body as JSON. True when sent, accepted (2xx) and the whole answer read. response, when
// given, receives what was read (emptied once the request was sent). An answer longer than 64 KiB
// fails the request.
bool postJson(const QString &url, const QByteArray &body, QByteArray *response = nullptr);

// For tests only. Multiplies the send and receive time-outs of the transport and of the service
// link request by scale, so that a stalled server fails quickly; 1 restores the real values. The
// connect time-out keeps its value: on loopback a connection never waits, and a short one would
// only make TLS handshakes on a busy machine fail.
void setTransportTimeoutScaleForTesting(double scale);

// For tests only. Trusts the certificates in this PEM file instead of the system's; empty restores
// the system's. Also used by the service link request.
void setTransportCaFileForTesting(const QString &caFile);
