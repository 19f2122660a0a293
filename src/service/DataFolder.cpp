/*
 * Derives every path the launcher uses from one data folder: the parent of the executable's folder
 * plus "data", unless a test path is set. The client and state-file paths are built by appending
 * fixed names to it. The two readers turn the version and revision files into values, giving empty
 * text or -1 when a file is missing or malformed.
 */
#include "service/DataFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

namespace {

// Guards only the test override, because the header allows calls from any thread.
QMutex dataFolderMutex;
QString dataFolderForTesting;

// Whole content as UTF-8 up to the first zero byte, trimmed; empty when the file cannot be opened.
QString readTrimmedText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QByteArray bytes = file.readAll();
    // A file padded with zero bytes reads as the text before the first one.
    const int end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    return QString::fromUtf8(bytes).trimmed();
}

} // namespace

QString dataFolderPath()
{
    {
        QMutexLocker lock(&dataFolderMutex);
        // The lock is released before the application path is read; it covers only the override.
        if (!dataFolderForTesting.isEmpty())
            return dataFolderForTesting;
    }
    // For example, an executable in /opt/launcher/bin gives /opt/launcher/data.
    QDir root(QCoreApplication::applicationDirPath());
    root.cdUp(); // stays where it is when the executable's folder has no parent
    return root.absoluteFilePath(QStringLiteral("data"));
}

void setDataFolderPathForTesting(const QString &path)
{
    QMutexLocker lock(&dataFolderMutex);
    dataFolderForTesting = path;
}

QString clientFolderPath()
{
    // The trailing slash lets clientFilePath simply append a name, so "version" gives
    // <data>/client/version.
    return dataFolderPath() + QLatin1Char('/') + clientFolderName() + QLatin1Char('/');
}

QString clientFilePath(const QString &name)
{
    return clientFolderPath() + name;
}

QString localVersionFilePath()
{
    return clientFilePath(QStringLiteral("version"));
}

QString readLocalVersion()
{
    return readTrimmedText(localVersionFilePath());
}

QString revisionFilePath()
{
    return dataFolderPath() + QStringLiteral("/.quillmere_revision");
}

qint64 readLocalRevision()
{
    bool ok = false;
    // Only base-10 digits count, after trimming: " 42 " gives 42, while "0x10", "-3" and an empty
    // file all give -1.
    const qint64 revision = readTrimmedText(revisionFilePath()).toLongLong(&ok, 10);
    return ok && revision >= 0 ? revision : -1;
}

QString unfinishedUpdateMarkerPath()
{
    return dataFolderPath() + QStringLiteral("/.quillmere_updating");
}

bool isUnfinishedUpdateMarked()
{
    // Only the marker's presence counts; its content is never read.
    return QFileInfo::exists(unfinishedUpdateMarkerPath());
}

QString resumeRecordPath()
{
    return dataFolderPath() + QStringLiteral("/.quillmere_resume");
}

QStringList legacyStateFilePaths()
{
    const QString data = dataFolderPath();
    return { data + QStringLiteral("/.quillmere_manifest.json"), data + QStringLiteral("/.quillmere_manifest.hash"),
        data + QStringLiteral("/.crc_cache.json") };
}

QString clientFolderName()
{
    return QStringLiteral("client");
}

QString newClientFolderName()
{
    return QStringLiteral(".client_full_new");
}

QString clientBackupFolderName()
{
    return QStringLiteral(".client_full_backup");
}

QString newsFilePath()
{
    return dataFolderPath() + QStringLiteral("/news/news-content.xml");
}

QString clientArchiveName()
{
    return QStringLiteral("client.zip");
}
