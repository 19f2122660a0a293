/*
 * Collects entries in memory and writes them with libzip in one pass. addFile and addFolder only
 * append to m_entries and return the builder for chaining. write opens a new archive, adds each
 * entry in order from its in-memory buffer, and libzip reads those buffers when the archive is
 * closed. toBytes goes through a temporary file, and corruptContent edits a finished archive file
 * in place.
 */
#include "ZipBuilder.h"

#include <QFile>
#include <QTemporaryDir>

#include <zip.h>

ZipBuilder &ZipBuilder::addFile(const QString &name, const QByteArray &content, bool stored)
{
    // Fields in Entry order: name, content, folder, stored.
    m_entries.append({ name, content, false, stored });
    return *this;
}

ZipBuilder &ZipBuilder::addFolder(const QString &name)
{
    // A folder is an empty entry whose name is kept as given, trailing "/" included.
    m_entries.append({ name, QByteArray(), true, false });
    return *this;
}

bool ZipBuilder::write(const QString &path, QString *error) const
{
    const auto failWith = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    int openError = 0;
    // ZIP_TRUNCATE replaces any archive already at path instead of adding to it.
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &openError);
    if (!archive)
        return failWith(QStringLiteral("zip_open failed with %1").arg(openError));

    for (const Entry &entry : m_entries) {
        const QByteArray name = entry.name.toUtf8();
        // libzip reads the buffer only at zip_close; the entries outlive that call.
        zip_source_t *source
            = zip_source_buffer(archive, entry.content.constData(), static_cast<zip_uint64_t>(entry.content.size()), 0);
        if (!source) {
            // zip_discard frees the archive without writing anything.
            zip_discard(archive);
            return failWith(QStringLiteral("zip_source_buffer failed"));
        }
        // zip_dir_add would add its own "/"; adding the name as a file keeps it exactly as given.
        const zip_int64_t index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            const QString text = QString::fromUtf8(zip_strerror(archive));
            // A source that zip_file_add refused still belongs to the caller, so it is freed here.
            zip_source_free(source);
            zip_discard(archive);
            return failWith(QStringLiteral("zip_file_add %1: %2").arg(entry.name, text));
        }
        // Folders have no bytes to compress, so they are stored like entries asked to be stored.
        if (entry.stored || entry.folder)
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    // On failure zip_close leaves the archive open, so it is discarded after the message is read.
    if (zip_close(archive) != 0) {
        const QString text = QString::fromUtf8(zip_strerror(archive));
        zip_discard(archive);
        return failWith(QStringLiteral("zip_close: %1").arg(text));
    }
    return true;
}

QByteArray ZipBuilder::toBytes() const
{
    // The temporary folder and the archive in it are removed when dir leaves scope, after the
    // bytes are read.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("archive.zip"));
    if (!dir.isValid() || !write(path))
        return QByteArray();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool ZipBuilder::corruptContent(const QString &archivePath, const QByteArray &content)
{
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    const int at = bytes.indexOf(content);
    // An empty content would be found at 0 by indexOf, so it is refused.
    if (at < 0 || content.isEmpty())
        return false;
    // For content of 10 bytes found at 100, byte 105 is changed.
    const int middle = at + content.size() / 2;
    bytes[middle] = static_cast<char>(bytes[middle] ^ 0x5A);
    // The bytes keep their length, so writing them over the file from the start replaces it
    // exactly.
    if (!file.seek(0) || file.write(bytes) != bytes.size())
        return false;
    return file.flush();
}
