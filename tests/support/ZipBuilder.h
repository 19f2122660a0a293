#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Builds zip archives for tests with libzip's writer. Names are stored exactly as given (backslashes,
// "..", absolute names included), so hostile archives can be made as easily as good ones.
class ZipBuilder
{
public:
    // stored: keep the bytes uncompressed, so a test can find and damage them in the file.
    ZipBuilder &addFile(const QString &name, const QByteArray &content, bool stored = false);
    // name should end with "/".
    ZipBuilder &addFolder(const QString &name);

    // Writes the archive; on failure error (when given) says why.
    bool write(const QString &path, QString *error = nullptr) const;
    // The archive's bytes, or empty on failure.
    QByteArray toBytes() const;

    // Flips one byte inside the first copy of content in the archive file, so the entry's CRC no longer
    // matches. content should be stored and long enough to be unique.
    static bool corruptContent(const QString &archivePath, const QByteArray &content);

private:
    struct Entry
    {
        QString name;
        QByteArray content;
        bool folder = false;
        bool stored = false;
    };
    QList<Entry> m_entries;
};
