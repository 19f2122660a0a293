// The update queue as the server's answer hands it in: the JSON document, both lists and the path
// rules. Every path the parsers accept must stay inside the data folder once joined the way the
// engine joins it, and must consist of names Windows can hold.

#include "FuzzCheck.h"

#include "update/QueueProtocol.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace {

const QString dataFolder = QStringLiteral("/fuzz/launcher/data");

// What an accepted path may be: canonical already, every segment a Windows name (so no ".", "..",
// drive, device, backslash or empty segment), and inside the data folder after the engine's
// plain join, cleaned as the file system would take it.
void checkAccepted(const QString &path)
{
    FUZZ_CHECK(isSafeQueuePath(path), path);
    FUZZ_CHECK(normalizeQueuePath(path) == path, path);
    FUZZ_CHECK(!path.contains(QLatin1Char('\\')), path);
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        FUZZ_CHECK(isWindowsSafeName(segment), path);
        FUZZ_CHECK(segment != QLatin1String(".") && segment != QLatin1String(".."), path);
    }
    const QString joined = QDir::cleanPath(dataFolder + QLatin1Char('/') + path);
    FUZZ_CHECK(joined.startsWith(dataFolder + QLatin1Char('/')), path + QStringLiteral(" -> ") + joined);
}

bool isUpperHex(const QString &crc)
{
    bool ok = false;
    crc.toUInt(&ok, 16);
    return ok && crc.size() == 8 && crc == crc.toUpper();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));

    // The lists are read whatever "success" says, so that a fuzzer need not find it first.
    QJsonObject response;
    parseQueueResponse(text, response);

    QList<DownloadEntry> downloads;
    QString error;
    if (parseDownloadList(response.value(QStringLiteral("atualizar")).toArray(), dataFolder, downloads, error)) {
        for (const DownloadEntry &entry : qAsConst(downloads)) {
            checkAccepted(entry.path);
            FUZZ_CHECK(entry.localPath == dataFolder + QLatin1Char('/') + entry.path, entry.localPath);
            FUZZ_CHECK(isUpperHex(entry.crc32), entry.crc32);
            FUZZ_CHECK(entry.size >= 0, entry.path);
        }
    } else {
        FUZZ_CHECK(!error.isEmpty(), QStringLiteral("download list refused without a message"));
    }

    QList<DeleteEntry> deletions;
    error.clear();
    if (parseDeleteList(response.value(QStringLiteral("apagar")).toArray(), deletions, error)) {
        for (int i = 0; i < deletions.size(); ++i) {
            checkAccepted(deletions.at(i).path);
            for (int j = 0; j < i; ++j)
                FUZZ_CHECK(
                    deletions.at(j).path != deletions.at(i).path || deletions.at(j).isDir != deletions.at(i).isDir,
                    deletions.at(i).path);
        }
    } else {
        FUZZ_CHECK(!error.isEmpty(), QStringLiteral("delete list refused without a message"));
    }

    // The raw text as one path, and each of its lines, the way a server could send them.
    QStringList paths = text.split(QLatin1Char('\n'));
    paths.prepend(text);
    for (const QString &raw : qAsConst(paths)) {
        const QString normalized = normalizeQueuePath(raw);
        if (isSafeQueuePath(raw))
            checkAccepted(raw);
        if (isSafeQueuePath(normalized))
            checkAccepted(normalized);
    }
    return 0;
}
