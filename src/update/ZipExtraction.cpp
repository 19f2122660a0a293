#include "update/ZipExtraction.h"

#include "service/Interruption.h"
#include "update/Crc32.h"
#include "update/QueueProtocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>

#include <libdeflate.h>
#include <zip.h>

#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr zip_uint64_t readBlockSize = zip_uint64_t { 256 } * 1024;
// Entries up to this size, compressed and unpacked, are inflated whole with libdeflate (about twice
// as fast as zlib's streaming through libzip); larger ones stream, so memory stays bounded.
constexpr zip_uint64_t wholeEntryLimit = zip_uint64_t { 8 } * 1024 * 1024;

// Closes the archive on every way out.
struct ArchiveCloser
{
    zip_t *archive;
    ~ArchiveCloser()
    {
        if (archive)
            zip_discard(archive);
    }
};

// Stored name with backslashes as slashes, or false when the entry cannot be described.
bool entryName(zip_t *archive, zip_uint64_t index, QString &name)
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) || !stat.name)
        return false;
    name = QString::fromUtf8(stat.name);
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return true;
}

// An entry must land strictly inside the target: no absolute name, no drive or device prefix, and
// nothing that climbs out once cleaned. The trailing "/" keeps a sibling such as "target2" out.
bool staysInside(const QString &cleanTarget, const QString &relative, bool isFolder)
{
    static const QRegularExpression drivePrefix(QStringLiteral("^[A-Za-z]:"));
    if (relative.startsWith(QLatin1Char('/')) || drivePrefix.match(relative).hasMatch())
        return false;
    const QString out = QDir::cleanPath(cleanTarget + QLatin1Char('/') + relative);
    return out.startsWith(cleanTarget + QLatin1Char('/')) || (isFolder && out == cleanTarget);
}

// Every segment a name creates must be one Windows can hold; "." and ".." are the containment
// check's business.
bool holdsOnlyWindowsNames(const QString &relative)
{
    const QStringList segments = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (segment != QLatin1String(".") && segment != QLatin1String("..") && !isWindowsSafeName(segment))
            return false;
    }
    return true;
}

struct DecompressorDeleter
{
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// A buffer that only grows and is never cleared, for reuse from entry to entry.
class GrowingBuffer
{
public:
    char *reserve(size_t size)
    {
        if (size > m_capacity) {
            m_data.reset(new char[size]);
            m_capacity = size;
        }
        return m_data.get();
    }

private:
    std::unique_ptr<char[]> m_data;
    size_t m_capacity = 0;
};

struct WholeEntryBuffers
{
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor { libdeflate_alloc_decompressor() };
    GrowingBuffer packed;
    GrowingBuffer unpacked;
};

// True when the entry is small, unencrypted, stored or deflated, and its sizes and CRC are known, so
// that extractWholeEntry can take it.
bool fitsWholeEntry(zip_t *archive, zip_uint64_t index, zip_stat_t &stat)
{
    constexpr zip_uint64_t needed
        = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & needed) != needed)
        return false;
    if (stat.encryption_method != ZIP_EM_NONE || stat.size > wholeEntryLimit || stat.comp_size > wholeEntryLimit)
        return false;
    return stat.comp_method == ZIP_CM_DEFLATE || (stat.comp_method == ZIP_CM_STORE && stat.comp_size == stat.size);
}

// Reads the entry's raw data, inflates it to exactly its recorded size and checks its CRC before
// anything is written, so a damaged entry fails here as it does in libzip's own decompression.
bool extractWholeEntry(
    zip_t *archive, zip_uint64_t index, const zip_stat_t &stat, const QString &outPath, WholeEntryBuffers &buffers)
{
    zip_file_t *entry = zip_fopen_index(archive, index, ZIP_FL_COMPRESSED);
    if (!entry)
        return false;
    const zip_uint64_t room = stat.comp_size + 1; // one byte more shows data beyond the recorded size
    char *packed = buffers.packed.reserve(room);
    zip_uint64_t packedSize = 0;
    bool ok = true;
    while (packedSize < room) {
        const zip_int64_t read = zip_fread(entry, packed + packedSize, room - packedSize);
        if (read < 0) {
            ok = false;
            break;
        }
        if (read == 0)
            break;
        packedSize += zip_uint64_t(read);
    }
    if (zip_fclose(entry) != 0)
        ok = false;
    if (!ok || packedSize != stat.comp_size)
        return false;

    const char *content = packed;
    if (stat.comp_method == ZIP_CM_DEFLATE) {
        char *unpacked = buffers.unpacked.reserve(stat.size + 1);
        // With no room for the actual size, anything but exactly stat.size bytes fails.
        if (libdeflate_deflate_decompress(buffers.decompressor.get(), packed, packedSize, unpacked, stat.size, nullptr)
            != LIBDEFLATE_SUCCESS)
            return false;
        content = unpacked;
    }
    if (crc32Of(content, qint64(stat.size)) != stat.crc)
        return false;

    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    ok = out.write(content, qint64(stat.size)) == qint64(stat.size) && out.flush();
    out.close();
    if (!ok || out.error() != QFileDevice::NoError) {
        out.remove();
        return false;
    }
    return true;
}

// Other entries stream to outPath in fixed-size blocks. zip_fclose is where libzip reports a CRC
// that does not match, so its result counts as much as every read's.
bool extractEntry(zip_t *archive, zip_uint64_t index, const QString &outPath, WholeEntryBuffers &buffers)
{
    zip_stat_t stat;
    if (buffers.decompressor && fitsWholeEntry(archive, index, stat))
        return extractWholeEntry(archive, index, stat, outPath, buffers);

    // An entry inflating past its recorded size is a lie that could fill the disk: it stops there.
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return false;
    const qint64 declared = qint64(stat.size);
    zip_file_t *entry = zip_fopen_index(archive, index, 0);
    if (!entry)
        return false;
    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        zip_fclose(entry);
        return false;
    }
    std::vector<char> buffer(readBlockSize);
    bool ok = true;
    qint64 written = 0;
    for (;;) {
        if (interruptionRequested()) {
            ok = false;
            break;
        }
        const zip_int64_t read = zip_fread(entry, buffer.data(), buffer.size());
        if (read < 0) {
            ok = false;
            break;
        }
        if (read == 0)
            break;
        written += read;
        if (written > declared || out.write(buffer.data(), read) != read) {
            ok = false;
            break;
        }
    }
    if (zip_fclose(entry) != 0)
        ok = false;
    if (!out.flush())
        ok = false;
    out.close();
    if (out.error() != QFileDevice::NoError)
        ok = false;
    if (!ok)
        out.remove();
    return ok;
}

// The top folder that every file entry lies under, or empty when there is none: a file at the top
// or two different first folders mean none. Entries that cannot be described are passed over here;
// the unpacking fails on them.
QString commonRoot(zip_t *archive, zip_int64_t count)
{
    QString root;
    for (zip_int64_t i = 0; i < count; ++i) {
        QString name;
        if (!entryName(archive, static_cast<zip_uint64_t>(i), name))
            continue;
        if (name.endsWith(QLatin1Char('/')))
            continue;
        const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.size() < 2)
            return QString();
        if (root.isEmpty())
            root = parts.first();
        else if (parts.first() != root)
            return QString();
    }
    return root;
}

// Before anything is written: every name must stay inside the target and be one Windows can hold,
// and the declared sizes together must fit into the free space of the target's volume. A hostile
// archive then leaves nothing behind, and a lying one cannot fill the disk (each entry is also cut
// off at its declared size while it unpacks).
bool surveyArchive(zip_t *archive, zip_int64_t count, const QString &root, const QString &cleanTarget, QString *detail)
{
    const QString rootPrefix = root + QLatin1Char('/');
    qint64 needed = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        QString name;
        if (!entryName(archive, static_cast<zip_uint64_t>(i), name))
            return false;
        QString relative = name;
        if (!root.isEmpty() && name.startsWith(rootPrefix))
            relative = name.mid(rootPrefix.size());
        if (relative.isEmpty())
            continue;
        const bool isFolder = name.endsWith(QLatin1Char('/'));
        if (!staysInside(cleanTarget, relative, isFolder) || !staysInside(cleanTarget, name, isFolder)
            || !holdsOnlyWindowsNames(relative))
            return false;
        if (isFolder)
            continue;
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
            return false;
        const qint64 size = stat.size > zip_uint64_t(std::numeric_limits<qint64>::max())
            ? std::numeric_limits<qint64>::max()
            : qint64(stat.size);
        needed
            = size > std::numeric_limits<qint64>::max() - needed ? std::numeric_limits<qint64>::max() : needed + size;
    }
    const QStorageInfo volume(cleanTarget);
    const qint64 available = volume.isValid() ? volume.bytesAvailable() : -1;
    if (available >= 0 && needed > available) {
        if (detail)
            *detail = QStringLiteral("necessario=%1 livre=%2").arg(QString::number(needed), QString::number(available));
        return false;
    }
    return true;
}

// Both entry points end here, so that what a fuzzer feeds through memory runs the very code the
// installation runs on its downloaded file. Takes the archive over and closes it.
bool extractOpenedArchive(zip_t *archive, const QString &targetFolder, QString *detail)
{
    ArchiveCloser closer { archive };

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0)
        return false;

    const QString root = commonRoot(archive, count);
    const QString cleanTarget = QDir::cleanPath(targetFolder);
    if (!surveyArchive(archive, count, root, cleanTarget, detail))
        return false;
    const QString rootPrefix = root + QLatin1Char('/');
    WholeEntryBuffers buffers;
    for (zip_int64_t i = 0; i < count; ++i) {
        if (interruptionRequested())
            return false;
        QString name;
        if (!entryName(archive, static_cast<zip_uint64_t>(i), name))
            return false;
        QString relative = name;
        if (!root.isEmpty() && name.startsWith(rootPrefix))
            relative = name.mid(rootPrefix.size());
        if (relative.isEmpty())
            continue;

        // The stored name is checked as well, so a common top folder ".." cannot hide a climb.
        const bool isFolder = name.endsWith(QLatin1Char('/'));
        if (!staysInside(cleanTarget, relative, isFolder) || !staysInside(cleanTarget, name, isFolder))
            return false;
        const QString out = QDir::cleanPath(cleanTarget + QLatin1Char('/') + relative);

        if (isFolder) {
            QDir().mkpath(out);
            continue;
        }
        QDir().mkpath(QFileInfo(out).absolutePath());
        if (!extractEntry(archive, static_cast<zip_uint64_t>(i), out, buffers))
            return false;
    }
    return true;
}

// zip_open takes a narrow name, which Windows reads in the ANSI code page: an archive under
// "C:/Users/João/" would not open there on a system without the UTF-8 code page. The wide-path source
// takes the name as it is.
zip_t *openArchive(const QString &archivePath)
{
#if defined(Q_OS_WIN)
    zip_error_t error;
    zip_error_init(&error);
    const QString nativePath = QDir::toNativeSeparators(archivePath);
    zip_source_t *source
        = zip_source_win32w_create(reinterpret_cast<const wchar_t *>(nativePath.utf16()), 0, -1, &error);
    zip_t *archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (source && !archive)
        zip_source_free(source); // still ours when the open failed
    zip_error_fini(&error);
    return archive;
#else
    int openError = 0;
    return zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &openError);
#endif
}

} // namespace

bool extractArchive(const QString &archivePath, const QString &targetFolder, QString *detail)
{
    zip_t *archive = openArchive(archivePath);
    if (!archive)
        return false;
    return extractOpenedArchive(archive, targetFolder, detail);
}

bool extractArchiveFromMemory(const QByteArray &archiveBytes, const QString &targetFolder)
{
    // libzip opens an empty buffer as an archive without entries, where it refuses an empty file;
    // an empty download must fail the same way from both ends.
    if (archiveBytes.isEmpty())
        return false;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source
        = zip_source_buffer_create(archiveBytes.constData(), zip_uint64_t(archiveBytes.size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return false;
    }
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source); // still ours when the open failed
        return false;
    }
    return extractOpenedArchive(archive, targetFolder, nullptr);
}
