/*
 * Keeps the client's version bookkeeping: it checks whether either client executable exists,
 * writes the local version file, and reads the server's plain version text from two file names in
 * turn. It also fetches and verifies a signed version manifest through a chain of checks. In that
 * chain each step runs only while the previous ones passed, so the answer's check is the first
 * failure. Keys from a key rotation are kept only when every check passed.
 */
#include "update/VersionCheck.h"

#include "service/HttpTransport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// A version text is a few bytes; anything past this is not one.
constexpr qint64 versionTextLimit = qint64 { 64 } * 1024;

// Version texts end at the first NUL byte, as a hand-edited or padded file might carry one.
QString decodeVersion(const QByteArray &bytes)
{
    // Example: the bytes "1.4.2\0\0 " decode to "1.4.2". Text without a NUL is only trimmed.
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul >= 0 ? bytes.left(nul) : bytes).trimmed();
}

} // namespace

bool isClientPresent()
{
    if (QFileInfo::exists(clientFilePath(QStringLiteral("dx.exe"))))
        return true;
    return QFileInfo::exists(clientFilePath(QStringLiteral("gl.exe")));
}

void writeLocalVersion(const QString &version)
{
    const QString path = localVersionFilePath();
    // The folder is made first because the open below fails when the parent folder does not exist.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    file.write(version.toUtf8());
    file.close();
}

QString fetchRemoteVersion(const QString &baseUrl)
{
    QString primary = decodeVersion(fetchBytes(baseUrl + QStringLiteral("/version.quillmere"), versionTextLimit));
    // A blank primary text, for instance an empty body, falls through to the second file name.
    if (!primary.isEmpty())
        return primary;
    return decodeVersion(fetchBytes(baseUrl + QStringLiteral("/version.element"), versionTextLimit));
}

SignedVersionAnswer fetchSignedVersion(const QString &baseUrl, const UpdateKeys &keys)
{
    SignedVersionAnswer answer;
    answer.keys = keys;
    const QByteArray body = fetchBytes(baseUrl + QStringLiteral("/version.json"), versionTextLimit);
    // An empty or whitespace-only body leaves answered false and check Passed, so it is read as no
    // server version rather than a bad signature.
    if (body.trimmed().isEmpty())
        return answer;
    answer.answered = true;
    QJsonObject document;
    QByteArray signedBy;
    answer.check = verifySignedAnswer(body, keys, &document, &signedBy);
    if (answer.check == SignatureCheck::Passed)
        answer.check = checkExpiry(document, QDateTime::currentDateTimeUtc());
    // A manifest that verified but lacks a readable field is treated as BadSignature, and
    // answer.error says which field.
    if (answer.check == SignatureCheck::Passed && !parseSignedVersion(document, &answer.version, &answer.error))
        answer.check = SignatureCheck::BadSignature;
    if (answer.check == SignatureCheck::Passed)
        answer.check = checkAddress(baseUrl, answer.version.baseUrl);
    if (answer.check == SignatureCheck::Passed)
        answer.check = applyRotation(&answer.keys, signedBy, answer.version.nextKey);
    // On any failure the caller gets back the keys it passed in, so a rotation from a rejected
    // manifest is never adopted.
    if (answer.check != SignatureCheck::Passed)
        answer.keys = keys;
    return answer;
}
