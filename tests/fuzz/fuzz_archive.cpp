// The full-client archive: arbitrary bytes unpacked from memory through the installation's own
// extraction. Whatever the bytes, nothing may appear outside the target folder, nothing inside it
// may be a link, and no file may be larger than an entry of that name declares.

#include "FuzzCheck.h"

#include "update/ZipExtraction.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

std::unique_ptr<QTemporaryDir> sandbox;

// The sandbox holds the target one level down, so that a climb of one ".." lands in a folder that is
// watched too.
QString targetFolder()
{
    return sandbox->path() + QStringLiteral("/inner/target");
}

// Declared (central directory) size of every entry, under its name with backslashes as slashes.
QHash<QString, quint64> declaredSizes(const uint8_t *data, size_t size)
{
    QHash<QString, quint64> sizes;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(data, size, 0, &error);
    zip_error_fini(&error);
    if (!source)
        return sizes;
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY, nullptr);
    if (!archive) {
        zip_source_free(source);
        return sizes;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)
            || !(stat.valid & ZIP_STAT_SIZE))
            continue;
        QString name = QString::fromUtf8(stat.name);
        name.replace(QLatin1Char('\\'), QLatin1Char('/'));
        name = QDir::cleanPath(name);
        sizes.insert(name, qMax(sizes.value(name), quint64(stat.size)));
    }
    zip_discard(archive);
    return sizes;
}

// The largest size an entry whose cleaned name is relative, or ends in "/" + relative (a dropped
// common top folder), declares.
quint64 largestDeclared(const QHash<QString, quint64> &sizes, const QString &relative)
{
    quint64 largest = 0;
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
        if (it.key() == relative || it.key().endsWith(QLatin1Char('/') + relative))
            largest = qMax(largest, it.value());
    }
    return largest;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sandbox = std::make_unique<QTemporaryDir>();
    if (!sandbox->isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QDir(sandbox->path()).removeRecursively();
    QDir().mkpath(targetFolder());

    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const bool extracted = extractArchiveFromMemory(bytes, targetFolder());

    const QHash<QString, quint64> sizes = declaredSizes(data, size);
    const QString target = targetFolder() + QLatin1Char('/');
    QDirIterator it(sandbox->path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == sandbox->path() + QStringLiteral("/inner") || path == targetFolder())
            continue;
        FUZZ_CHECK(path.startsWith(target), QStringLiteral("created outside the target: ") + path);
        const QFileInfo info = it.fileInfo();
        FUZZ_CHECK(!info.isSymLink(), QStringLiteral("link created: ") + path);
        if (info.isFile()) {
            const QString relative = path.mid(target.size());
            FUZZ_CHECK(quint64(info.size()) <= largestDeclared(sizes, relative),
                QStringLiteral("%1 holds %2 bytes, more than declared").arg(relative).arg(info.size()));
        }
    }
    Q_UNUSED(extracted);
    return 0;
}
