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
};

struct DeleteEntry
{
    QString path;
    bool isDir = false;
};

// Worker thread. GETs the schema-5 queue (three attempts, 250 ms apart); true when the answer is a
// JSON object whose "success" is true, which then lands in response.
bool requestUpdateQueue(const QString &baseUrl, bool repair, qint64 fromRevision, QJsonObject &response);
QString fetchTextWithRetry(const QString &address);
bool parseQueueResponse(const QString &text, QJsonObject &response);

QString normalizeQueuePath(const QString &path);
bool isSafeQueuePath(const QString &path);

// Both empty their output first and stop at the first bad element with its message in error.
bool parseDownloadList(
    const QJsonArray &items, const QString &dataFolder, QList<DownloadEntry> &entries, QString &error);
bool parseDeleteList(const QJsonArray &items, QList<DeleteEntry> &entries, QString &error);
