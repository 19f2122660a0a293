#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

struct DownloadEntry
{
    QString path; // canonical, relative to the data folder
    QString crc32; // 8 upper-case hex digits
    qint64 size = 0;
    QString localPath; // data folder + "/" + path
    QString downloadUrl; // explicit address, or empty
    QString sha256; // 64 lower-case hex digits from a signed queue; empty when the queue is unsigned
};

struct DeleteEntry
{
    QString path;
    bool isDir = false;
};

// Worker thread. GETs the schema-5 queue (three attempts, 250 ms apart); true when the answer is a
// JSON object whose "success" is true, which then lands in response.
bool requestUpdateQueue(const QString &baseUrl, bool repair, qint64 fromRevision, QJsonObject &response);

// The same; body, when given, receives the answer's text as read (up to a NUL byte), UTF-8, for
// its signature to be checked.
bool requestUpdateQueue(
    const QString &baseUrl, bool repair, qint64 fromRevision, QJsonObject &response, QByteArray *body);
QString fetchTextWithRetry(const QString &address);
bool parseQueueResponse(const QString &text, QJsonObject &response);

QString normalizeQueuePath(const QString &path);
bool isSafeQueuePath(const QString &path);

// True when Windows can hold this one path segment as a file or folder name: no control character
// (U+0000..U+001F, U+007F), none of < > : " | ? *, no reserved device name (CON, PRN, AUX, NUL,
// COM0..COM9, LPT0..LPT9, COM/LPT with a superscript 1..3) in any case with or without extension,
// and no final dot or space. The players run Windows, so the rule holds on every platform; queue
// paths and archive entries both go through it.
bool isWindowsSafeName(const QString &segment);

// Both empty their output first and stop at the first bad element with its message in error.
bool parseDownloadList(
    const QJsonArray &items, const QString &dataFolder, QList<DownloadEntry> &entries, QString &error);
bool parseDeleteList(const QJsonArray &items, QList<DeleteEntry> &entries, QString &error);
