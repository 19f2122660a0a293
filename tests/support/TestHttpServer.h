#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

// What the server received for one request.
struct RecordedRequest
{
    QByteArray method;
    QByteArray target; // path with query, exactly as sent
    QByteArray path; // target without the query
    QByteArray query; // without the "?"
    QMap<QByteArray, QByteArray> headers; // names lower-cased
    QByteArray body;
};

// How to answer one request. The defaults give "200 OK" with body and a correct Content-Length.
struct ScriptedResponse
{
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // extra headers, e.g. {"Location", "..."}
    bool sendContentLength = true; // false: no Content-Length, the body ends when the connection closes
    qint64 announcedLength = -1; // >= 0: announce this length instead of body.size()
    int stallBeforeHeadersMs = 0; // accept, read the request, then say nothing this long
    int stallAfterHeadersMs = 0; // send the headers, then say nothing this long before the body
    int chunkSize = 0; // > 0: write the body in pieces of this size...
    int chunkDelayMs = 0; // ...with this pause between them
    bool closeAfterBody = false; // close the connection right after the body (e.g. short body)
    qint64 generatedBytes = 0; // > 0: after body, this many more bytes of 'x', made piece by piece and
                               // never held whole (endless or gigabyte bodies); counted in Content-Length
};

// Usable as a column of data-driven tests.
Q_DECLARE_METATYPE(ScriptedResponse)

// A plain answer: this status and body, everything else as the defaults give it.
ScriptedResponse answer(int status, const QByteArray &body);

using RequestHandler = std::function<ScriptedResponse(const RecordedRequest &)>;

// A scripted HTTP/1.1 (optionally TLS) server on 127.0.0.1 with an ephemeral port, running on its
// own thread so that the blocking transport can be called from the test's thread. Handlers run on
// the server's thread. Unrouted paths get 404.
class TestHttpServer
{
public:
    struct TlsFiles
    {
        QString certificatePath; // PEM
        QString keyPath; // PEM
    };

    TestHttpServer(); // plain HTTP
    explicit TestHttpServer(const TlsFiles &tls); // HTTPS with this certificate
    ~TestHttpServer();

    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:PORT" or "https://localhost:PORT" (no trailing slash)

    // path is matched without the query; exact match first, then the longest routed prefix ending in "/".
    void route(const QString &path, const RequestHandler &handler);
    void route(const QString &path, const ScriptedResponse &response);

    QList<RecordedRequest> requests() const;
    int requestCount(const QString &path) const;
    void clearRequests();

    // Makes a self-signed CA and a "localhost"/127.0.0.1 certificate signed by it under folder with
    // openssl; returns the server files and puts the CA certificate's path into caPath.
    static TlsFiles makeCertificates(const QString &folder, QString *caPath);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
