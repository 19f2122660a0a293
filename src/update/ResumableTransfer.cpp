#include "update/ResumableTransfer.h"

#include "service/DataFolder.h"
#include "update/Crc32.h"
#include "update/RetryPolicy.h"
#include "update/Sha256.h"
#include "update/StateFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <optional>

namespace {

// Below this a lost partial file costs less than keeping a record of it for every small file of a
// queue of thousands.
constexpr qint64 recordThreshold = 1048576;

struct ResumeRecord
{
    QString file;
    QString address;
    qint64 size = -1;
    QString crc32;
};

QString absolute(const QString &path)
{
    return QFileInfo(path).absoluteFilePath();
}

std::optional<ResumeRecord> readRecord()
{
    QFile file(resumeRecordPath());
    if (!file.open(QIODevice::ReadOnly) || file.size() > 65536)
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    ResumeRecord record;
    record.file = object.value(QStringLiteral("file")).toString();
    record.address = object.value(QStringLiteral("address")).toString();
    record.size = qint64(object.value(QStringLiteral("size")).toDouble(-1));
    record.crc32 = object.value(QStringLiteral("crc32")).toString();
    if (record.file.isEmpty() || record.size <= 0)
        return std::nullopt;
    return record;
}

bool recordNames(const ResumeRecord &record, const ResumableTransfer &transfer)
{
    return record.file == absolute(transfer.filePath) && record.address == transfer.address
        && (transfer.size < 0 || record.size == transfer.size) && record.crc32 == transfer.crc32;
}

void writeRecord(const ResumableTransfer &transfer, qint64 whole)
{
    QJsonObject object;
    object.insert(QStringLiteral("file"), absolute(transfer.filePath));
    object.insert(QStringLiteral("address"), transfer.address);
    object.insert(QStringLiteral("size"), double(whole));
    object.insert(QStringLiteral("crc32"), transfer.crc32);
    writeTextFileAtomically(
        resumeRecordPath(), QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void dropRecordOf(const ResumableTransfer &transfer)
{
    const std::optional<ResumeRecord> record = readRecord();
    if (record && record->file == absolute(transfer.filePath))
        QFile::remove(resumeRecordPath());
}

// The bytes of a partial file an earlier run left that the record vouches for, and their whole size;
// 0 when there is nothing to continue (the stray partial file is then removed).
qint64 keptFromEarlierRun(const ResumableTransfer &transfer, qint64 *whole)
{
    const QFileInfo part(transfer.filePath);
    const std::optional<ResumeRecord> record = readRecord();
    if (record && recordNames(*record, transfer) && part.isFile() && !part.isSymLink() && part.size() > 0
        && part.size() <= record->size) {
        *whole = record->size;
        return part.size();
    }
    if (part.isFile() || part.isSymLink())
        QFile::remove(transfer.filePath);
    return 0;
}

// Feeds the first bytes of the partial file, those an earlier attempt wrote, into sha; false when
// they could not all be read.
bool hashKeptBytes(const QString &filePath, qint64 kept, Sha256 &sha)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray block(1048576, Qt::Uninitialized);
    qint64 left = kept;
    while (left > 0) {
        const qint64 read = file.read(block.data(), std::min<qint64>(left, block.size()));
        if (read <= 0)
            return false;
        sha.add(block.constData(), read);
        left -= read;
    }
    return true;
}

} // namespace

TransferOutcome runResumableTransfer(const ResumableTransfer &transfer, const DownloadProgress &progress,
    const std::function<bool(qint64 whole, qint64 kept)> &beforeWrite)
{
    TransferOutcome outcome;
    const bool hashing = !transfer.crc32.isEmpty();
    qint64 whole = transfer.size;
    qint64 inFile = keptFromEarlierRun(transfer, &whole);
    Crc32 crc;
    if (inFile > 0 && hashing) {
        const std::optional<quint32> kept = computeFileCrc32(transfer.filePath);
        if (!kept) {
            outcome.interrupted = true; // the only way a readable file's checksum comes back empty
            return outcome;
        }
        crc = Crc32(*kept);
    }
    // The SHA-256 resumes over the bytes on disk as the CRC-32 does.
    Sha256 sha;
    if (inFile > 0 && transfer.sha256 && !hashKeptBytes(transfer.filePath, inFile, sha)) {
        // Unreadable now: the continuation cannot be vouched for, so it starts over.
        sha.result();
        discardTransfer(transfer);
        inFile = 0;
        crc = Crc32();
    }
    bool recorded = inFile > 0;
    outcome.continued = inFile > 0;

    // An earlier run got the whole file but stopped before using it: nothing left to ask.
    if (inFile > 0 && inFile == whole) {
        outcome.ok = true;
        outcome.crc = crc.value();
        if (transfer.sha256)
            outcome.sha256 = sha.result();
        if (progress)
            progress(inFile, whole);
        dropRecordOf(transfer);
        return outcome;
    }

    const auto hashChunk = [&](const char *data, qint64 size) {
        if (hashing)
            crc.add(data, size);
        if (transfer.sha256)
            sha.add(data, size);
        inFile += size;
    };
    const auto takeAnswer = [&](qint64 answerWhole, qint64 kept) {
        // Without a published size the record's is the one a continuation must have.
        if (transfer.size < 0 && kept > 0 && answerWhole != whole)
            return false;
        if (beforeWrite && !beforeWrite(answerWhole, kept)) {
            outcome.stoppedBeforeWrite = true;
            return false;
        }
        if (kept == 0) {
            // Started over: nothing of the file before counts any more.
            crc = Crc32();
            sha.result();
            inFile = 0;
            outcome.continued = false;
            if (transfer.size < 0)
                whole = answerWhole;
        }
        const qint64 recordSize = transfer.size >= 0 ? transfer.size : answerWhole;
        if (!recorded && recordSize >= recordThreshold) {
            writeRecord(transfer, recordSize);
            recorded = true;
        }
        return true;
    };

    for (int attempt = 0;; ++attempt) {
        const ContinuedDownload result = downloadContinuing(
            transfer.address, transfer.filePath, inFile, transfer.size, progress, hashChunk, takeAnswer);
        if (result.ok) {
            outcome.ok = true;
            outcome.continued = outcome.continued || result.keptBytes > 0;
            outcome.crc = crc.value();
            if (transfer.sha256)
                outcome.sha256 = sha.result();
            if (recorded)
                dropRecordOf(transfer);
            return outcome;
        }
        outcome.sizeSeen = result.sizeSeen;
        outcome.interrupted = result.interrupted;
        if (!result.networkFailure || attempt >= transferRetries)
            return outcome;
        if (!pauseBeforeRetry(attempt + 1)) {
            outcome.interrupted = true;
            return outcome;
        }
        // The next try continues what this one wrote and checksummed, and nothing beyond.
        if (!QFileInfo(transfer.filePath).isFile() || whole <= 0)
            inFile = 0;
    }
}

void discardTransfer(const ResumableTransfer &transfer)
{
    QFile::remove(transfer.filePath);
    dropRecordOf(transfer);
}
