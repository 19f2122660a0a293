/*
 * Keeps the update's state files, the decimal revision and an empty unfinished-update marker, each
 * committed through a temporary file so a failed write leaves the old file as it was.
 */
#include "update/StateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

bool saveLocalRevision(qint64 revision)
{
    if (revision < 0)
        return false;
    return writeTextFileAtomically(revisionFilePath(), QString::number(revision, 10));
}

bool writeTextFileAtomically(const QString &path, const QString &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    const QByteArray bytes = content.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool markUpdateUnfinished()
{
    // An existing marker counts as success and is not rewritten.
    return isUnfinishedUpdateMarked() || writeTextFileAtomically(unfinishedUpdateMarkerPath(), QString());
}

bool clearUnfinishedUpdateMark()
{
    // A failed removal still returns true when no marker is there.
    return QFile::remove(unfinishedUpdateMarkerPath()) || !isUnfinishedUpdateMarked();
}
