/*
 * Fetches the update queue over HTTP, parses its JSON answer and turns its download and delete
 * arrays into checked entries. requestUpdateQueue builds the updater address for a repair or for
 * changes since a revision. fetchTextWithRetry then gets non-blank text, and parseQueueResponse
 * keeps it only when it is a JSON object whose "success" is true. Each queue path is first passed
 * through normalizeQueuePath. It must then pass isSafeQueuePath, which demands that the path
 * already be in that canonical form and that every segment pass isWindowsSafeName. The list
 * parsers stop at the first bad element, and entries keeps what was appended before it.
 */
#include "update/QueueProtocol.h"

#include "service/HttpTransport.h"
#include "service/Interruption.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QVariant>

#include <algorithm>

namespace {

// Three attempts give at most two pauses of 250 ms, since no pause follows the last attempt.
constexpr int queueFetchAttempts = 3;
constexpr unsigned long queueRetryPauseMs = 250;
// Far above any real queue; a longer answer fails the attempt as a broken transfer does.
constexpr qint64 queueAnswerLimit = 64LL * 1024 * 1024;

// Text after the first NUL byte is dropped: "abc\0xyz" decodes as "abc", and an array with no NUL
// decodes whole.
QString decodeUpToNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul >= 0 ? bytes.left(nul) : bytes);
}

// Numbers may arrive as JSON numbers, numeric strings or booleans; the variant conversion rounds
// fractions and reads anything else as 0.
qint64 readInteger(const QJsonValue &value)
{
    return value.toVariant().toLongLong();
}

QString readText(const QJsonObject &object, const QString &key)
{
    // A missing key or a non-string value gives an empty string, which the path and CRC checks
    // later reject.
    return object.value(key).toString();
}

// Exactly eight characters, each a decimal digit or an upper-case A to F; lower case fails, so
// callers upper-case first.
bool isUpperHexCrc(const QString &crc)
{
    if (crc.size() != 8)
        return false;
    for (const QChar c : crc) {
        if (!c.isDigit() && !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            return false;
    }
    return true;
}

// The cleaning Windows applies (QDir::cleanPath there), done by hand so that it gives the same
// answer on every platform: a drive prefix ("C:" or "C:/") stays fixed and ".." cannot climb
// above it.
QString cleanQueuePath(const QString &path)
{
    if (path.isEmpty())
        return path;

    QString prefix;
    QString rest = path;
    // "C:foo" splits into prefix "C:" and rest "foo"; "C:/a/../b" into "C:/" and "a/../b", which
    // cleans to "C:/b".
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':')) {
        const int prefixLength = path.size() > 2 && path.at(2) == QLatin1Char('/') ? 3 : 2;
        prefix = path.left(prefixLength);
        rest = path.mid(prefixLength);
    }

    QStringList kept;
    // Skipping empty parts collapses repeated slashes and drops leading and trailing ones: "a//b/"
    // gives the segments a and b.
    const QStringList segments = rest.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (segment == QLatin1String("."))
            continue;
        // A ".." cancels the last real segment; with nothing to cancel it is kept only without a
        // prefix. "../a/.." gives "..", while "C:/../x" gives "C:/x".
        if (segment == QLatin1String("..")) {
            if (!kept.isEmpty() && kept.last() != QLatin1String(".."))
                kept.removeLast();
            else if (prefix.isEmpty())
                kept.append(segment);
            continue;
        }
        kept.append(segment);
    }

    const QString joined = kept.join(QLatin1Char('/'));
    if (!prefix.isEmpty())
        return prefix + joined;
    // When everything cancels, as in "a/..", the result is "."; with a prefix, "C:/.." gives
    // "C:/".
    return joined.isEmpty() ? QStringLiteral(".") : joined;
}

} // namespace

// Returns the first answer that is not blank after trimming; a blank answer counts as a failed
// attempt. Empty when all attempts are blank or an interruption stops them.
QString fetchTextWithRetry(const QString &address)
{
    for (int attempt = 1; attempt <= queueFetchAttempts; ++attempt) {
        QString text = decodeUpToNul(fetchBytes(address, queueAnswerLimit));
        if (!text.trimmed().isEmpty())
            return text;
        // A stopping worker gains nothing from further attempts.
        if (interruptionRequested())
            break;
        if (attempt < queueFetchAttempts)
            QThread::msleep(queueRetryPauseMs);
    }
    return QString();
}

bool requestUpdateQueue(const QString &baseUrl, bool repair, qint64 fromRevision, QJsonObject &response)
{
    return requestUpdateQueue(baseUrl, repair, fromRevision, response, nullptr);
}

bool requestUpdateQueue(
    const QString &baseUrl, bool repair, qint64 fromRevision, QJsonObject &response, QByteArray *body)
{
    // For a base B, revision 42 and no repair this gives B + "/updater.php?from=42&schema=5"; a
    // repair ignores fromRevision.
    QString address = baseUrl + QStringLiteral("/updater.php?");
    if (repair)
        address += QStringLiteral("repair=1&schema=5");
    else
        address += QStringLiteral("from=") + QString::number(fromRevision, 10) + QStringLiteral("&schema=5");

    const QString text = fetchTextWithRetry(address);
    // Blank text means every attempt failed, so body is left untouched.
    if (text.trimmed().isEmpty())
        return false;
    // body is filled before parsing, so it holds the text even when parsing fails or "success" is
    // false.
    if (body)
        *body = text.toUtf8();
    return parseQueueResponse(text, response);
}

bool parseQueueResponse(const QString &text, QJsonObject &response)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    // Malformed JSON is refused, and so is valid JSON whose top level is an array or a scalar.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return false;
    response = document.object();
    // response is filled even when the request fails on "success", so a caller can read a failing
    // answer's fields; a missing or non-boolean "success" counts as false.
    return response.value(QStringLiteral("success")).toBool(false);
}

// Backslashes become slashes so Windows-style paths split into segments, and leading slashes go so
// the result is relative: "\\a\\..\\b" becomes "/a/../b", then "a/../b", then "b".
QString normalizeQueuePath(const QString &path)
{
    QString result = path;
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    int leading = 0;
    while (leading < result.size() && result.at(leading) == QLatin1Char('/'))
        ++leading;
    result.remove(0, leading);
    result = cleanQueuePath(result);
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return result;
}

bool isSafeQueuePath(const QString &path)
{
    if (path.isEmpty())
        return false;
    if (path == QLatin1String(".") || path == QLatin1String(".."))
        return false;
    if (path.startsWith(QLatin1Char('/')))
        return false;
    // After normalization a ".." can remain only at the start, and "../a" normalizes to itself, so
    // this prefix test is what refuses climbing paths.
    if (path.startsWith(QLatin1String("../")))
        return false;
    // Drive letters and resource paths are absolute on Windows; treat them so everywhere.
    if ((path.size() >= 2 && path.at(1) == QLatin1Char(':')) || path.startsWith(QLatin1Char(':')))
        return false;
    // Catches a drive or resource form anywhere inside the path, such as "a/C:/b".
    if (path.contains(QLatin1String(":/")) || path.contains(QLatin1String(":\\")))
        return false;
    // Paths are refused, not repaired, when cleaning would change them: "a/./b", "a//b", a
    // backslash, a leading slash or "a/.." all fail here.
    if (normalizeQueuePath(path) != path)
        return false;
    const QStringList segments = path.split(QLatin1Char('/'));
    // The split keeps empty parts, but none can occur once the canonical-form test passed, so each
    // real segment is checked.
    return std::all_of(segments.cbegin(), segments.cend(), isWindowsSafeName);
}

bool isWindowsSafeName(const QString &segment)
{
    if (segment.isEmpty())
        return false;
    for (const QChar c : segment) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
        if (QStringView(u"<>:\"|?*").contains(c))
            return false;
    }
    if (segment.endsWith(QLatin1Char('.')) || segment.endsWith(QLatin1Char(' ')))
        return false;
    // Windows reads "CON.txt" and "con .log" as the device too: the name before the first dot,
    // trailing spaces dropped, decides.
    QString stem = segment.left(segment.indexOf(QLatin1Char('.')));
    while (stem.endsWith(QLatin1Char(' ')))
        stem.chop(1);
    stem = stem.toUpper();
    static const QStringList devices { QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
        QStringLiteral("NUL") };
    if (devices.contains(stem))
        return false;
    // "COM1" and "lpt³" are refused, but "COM10" has five characters and passes.
    if (stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))) {
        const QChar last = stem.at(3);
        if ((last >= QLatin1Char('0') && last <= QLatin1Char('9')) || last == QChar(0x00B9) || last == QChar(0x00B2)
            || last == QChar(0x00B3))
            return false;
    }
    return true;
}

// The sha256 field is never set here, so it stays empty. Missing or non-numeric sizes read as 0
// and are accepted.
bool parseDownloadList(
    const QJsonArray &items, const QString &dataFolder, QList<DownloadEntry> &entries, QString &error)
{
    entries.clear();
    for (int i = 0; i < items.size(); ++i) {
        const QJsonValue item = items.at(i);
        if (!item.isObject()) {
            error = QStringLiteral("Entrada atualizar[%1] não é objeto.").arg(i);
            return false;
        }
        const QJsonObject object = item.toObject();
        DownloadEntry entry;
        // Normalizing before the safety check accepts a path that only needed cleaning, stored
        // cleaned: "\\data\\x.bin" becomes "data/x.bin".
        entry.path = normalizeQueuePath(readText(object, QStringLiteral("path")));
        // Trimming and upper-casing let " abcdef01 " pass as "ABCDEF01".
        entry.crc32 = readText(object, QStringLiteral("crc32")).trimmed().toUpper();
        entry.size = readInteger(object.value(QStringLiteral("size")));
        entry.downloadUrl = readText(object, QStringLiteral("downloadUrl")).trimmed();

        if (!isSafeQueuePath(entry.path)) {
            error = QStringLiteral("Caminho inválido em atualizar[%1]: %2").arg(QString::number(i), entry.path);
            return false;
        }
        if (!isUpperHexCrc(entry.crc32)) {
            error = QStringLiteral("CRC32 inválido para %1").arg(entry.path);
            return false;
        }
        if (entry.size < 0) {
            error = QStringLiteral("Tamanho inválido para %1").arg(entry.path);
            return false;
        }
        entry.localPath = dataFolder + QLatin1Char('/') + entry.path;
        entries.append(entry);
    }
    return true;
}

// An element is a bare string naming a file or an object with an optional type. Repeats after
// normalization are skipped, so the first occurrence keeps its place.
bool parseDeleteList(const QJsonArray &items, QList<DeleteEntry> &entries, QString &error)
{
    entries.clear();
    // Large queues list many deletions; a linear scan per element would be quadratic.
    QSet<QString> seenFiles;
    QSet<QString> seenFolders;
    for (int i = 0; i < items.size(); ++i) {
        const QJsonValue item = items.at(i);
        QString rawPath;
        bool isDir = false;
        if (item.isObject()) {
            const QJsonObject object = item.toObject();
            rawPath = readText(object, QStringLiteral("path"));
            const QJsonValue typeValue = object.value(QStringLiteral("type"));
            // A missing or non-string type means a file; a string is trimmed and lower-cased, so "
            // DIR " names a folder, while an empty string is refused.
            const QString kind
                = typeValue.isString() ? typeValue.toString().trimmed().toLower() : QStringLiteral("file");
            if (kind != QLatin1String("file") && kind != QLatin1String("dir")) {
                error = QStringLiteral("Tipo inválido em apagar[%1]: %2").arg(QString::number(i), kind);
                return false;
            }
            isDir = kind == QLatin1String("dir");
        } else if (item.isString()) {
            rawPath = item.toString();
        } else {
            error = QStringLiteral("Entrada apagar[%1] não é texto nem objeto.").arg(i);
            return false;
        }

        DeleteEntry entry;
        entry.path = normalizeQueuePath(rawPath);
        entry.isDir = isDir;
        if (!isSafeQueuePath(entry.path)) {
            error = QStringLiteral("Caminho inválido em apagar[%1]: %2").arg(QString::number(i), entry.path);
            return false;
        }
        // Files and folders are tracked apart, so the same path listed once as each stays twice;
        // "a/b" and "a\\b" of one kind collapse to one entry.
        QSet<QString> &seen = isDir ? seenFolders : seenFiles;
        if (seen.contains(entry.path))
            continue;
        seen.insert(entry.path);
        entries.append(entry);
    }
    return true;
}
