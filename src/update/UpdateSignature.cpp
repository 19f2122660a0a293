/*
 * Verifies the update server's signed answers and reads their fields: verifySignedAnswer cuts the
 * closing signature member off the body, rebuilds the signed object, requires its "key" to be
 * trusted and checks the Ed25519 signature through OpenSSL. The parse functions read a verified
 * manifest or queue, and each check function judges one refusal rule and returns a SignatureCheck.
 * The three text functions map that result to a report's stage, message and detail.
 */
#include "update/UpdateSignature.h"

#include "QuillmereBuildSettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QUrl>

#include <openssl/evp.h>

#include <memory>

namespace {

// Raw Ed25519 signature length; its base64 text is 88 characters.
constexpr int signatureSize = 64;
// The marker text is 14 characters; sizeof also counts the terminating NUL, which is why
// valueStart subtracts one.
constexpr char signatureMarker[] = ",\"signature\":\"";

// Screens characters only: '=' may stand anywhere and empty text passes. Without this screen,
// QByteArray::fromBase64 would skip foreign characters instead of refusing them.
bool isBase64(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
                || c == '='))
            return false;
    }
    return true;
}

bool isSha256Text(const QString &text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

bool verifyEd25519(const QByteArray &message, const QByteArray &signature, const QByteArray &key)
{
    // Sizes are checked first, so OpenSSL never sees a short key or signature.
    if (key.size() != updatePublicKeySize || signature.size() != signatureSize)
        return false;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
        EVP_PKEY_new_raw_public_key(
            EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(key.constData()), size_t(key.size())),
        &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!publicKey || !context)
        return false;
    // Ed25519 hashes the message itself: no digest is named, and the message goes in whole.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1)
        return false;
    // EVP_DigestVerify returns 1 only for a matching signature; 0 and negative error codes both
    // become false.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
               size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
               size_t(message.size()))
        == 1;
}

// A whole number as the unsigned schema reads "revision": through the variant conversion.
qint64 longOf(const QJsonValue &value)
{
    return value.toVariant().toLongLong();
}

QString schemeOf(const QString &address)
{
    return QUrl(address).scheme().toLower();
}

} // namespace

QByteArray decodeUpdatePublicKey(const QString &base64)
{
    const QByteArray text = base64.trimmed().toLatin1();
    if (text.isEmpty() || !isBase64(text))
        return QByteArray();
    const QByteArray key = QByteArray::fromBase64(text);
    // A text that decodes to any length other than 32 bytes yields empty.
    return key.size() == updatePublicKeySize ? key : QByteArray();
}

QByteArray pinnedUpdatePublicKey()
{
    return decodeUpdatePublicKey(QString::fromLatin1(BuildSettings::updatePublicKey));
}

SignatureCheck verifySignedAnswer(
    const QByteArray &body, const UpdateKeys &keys, QJsonObject *document, QByteArray *signedBy)
{
    // Whatever an HTTP server or an editor appends after the closing brace is no part of it.
    int end = body.size();
    // Strips trailing spaces, tabs, CR and LF only; any other trailing byte makes the endsWith
    // test below fail.
    while (end > 0 && QByteArray(" \t\r\n").contains(body.at(end - 1)))
        --end;
    const QByteArray answer = body.left(end);
    const int marker = answer.lastIndexOf(signatureMarker);
    // The answer must end exactly in the quote and brace that close the signature value; otherwise
    // it counts as unsigned.
    if (marker < 0 || !answer.endsWith("\"}"))
        return SignatureCheck::NoSignature;
    // A quote inside a JSON string is escaped, so the last marker is the closing member's.
    const int valueStart = marker + int(sizeof(signatureMarker)) - 1;
    // Takes everything between the marker and the final two bytes: a marker at 20 in a 124-byte
    // answer gives valueStart 34 and 124 - 2 - 34 = 88 characters.
    const QByteArray signatureText = answer.mid(valueStart, answer.size() - 2 - valueStart);
    // An empty value passes here but decodes to zero bytes, which verifyEd25519's size check
    // refuses.
    if (!isBase64(signatureText))
        return SignatureCheck::BadSignature;
    const QByteArray signature = QByteArray::fromBase64(signatureText);
    // Puts back the brace the server removed: for {"a":1,"signature":"S"} the signed bytes are
    // {"a":1}.
    const QByteArray signedBytes = answer.left(marker) + '}';

    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(signedBytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !parsed.isObject())
        return SignatureCheck::BadSignature;
    const QJsonObject fields = parsed.object();
    const QByteArray key = decodeUpdatePublicKey(fields.value(QStringLiteral("key")).toString());
    // The document names its key, but that key must equal a trusted one before any verification;
    // an empty decoded key never matches.
    if (key.isEmpty() || (key != keys.current && key != keys.next))
        return SignatureCheck::OtherKey;
    // The output pointers are written only after this passes; every refusal leaves them untouched.
    if (!verifyEd25519(signedBytes, signature, key))
        return SignatureCheck::BadSignature;
    *document = fields;
    *signedBy = key;
    return SignatureCheck::Passed;
}

SignatureCheck checkExpiry(const QJsonObject &document, const QDateTime &now)
{
    const QJsonValue value = document.value(QStringLiteral("expires"));
    // A missing or non-string "expires" counts as expired, so an answer cannot opt out of expiry.
    if (!value.isString())
        return SignatureCheck::Expired;
    const QDateTime expires = QDateTime::fromString(value.toString(), Qt::ISODate);
    // Only a UTC time passes: Qt's ISO parsing gives UTC for a trailing Z, and another time spec
    // for a numeric offset or no zone.
    if (!expires.isValid() || expires.timeSpec() != Qt::UTC)
        return SignatureCheck::Expired;
    // Strict comparison: exactly one day past "expires" still passes; one second later is Expired.
    return now.toUTC() > expires.addDays(1) ? SignatureCheck::Expired : SignatureCheck::Passed;
}

bool parseSignedVersion(const QJsonObject &document, SignedVersion *out, QString *error)
{
    SignedVersion version;
    version.version = document.value(QStringLiteral("version")).toString().trimmed();
    const QJsonValue size = document.value(QStringLiteral("archiveSize"));
    version.archiveSha256 = document.value(QStringLiteral("archiveSha256")).toString();
    version.baseUrl = document.value(QStringLiteral("baseUrl")).toString();
    if (version.version.isEmpty()) {
        *error = QStringLiteral("Manifesto de versão sem versão.");
        return false;
    }
    if (!size.isDouble() || size.toDouble() < 0) {
        *error = QStringLiteral("Tamanho inválido para o pacote %1").arg(version.version);
        return false;
    }
    version.archiveSize = longOf(size);
    if (!isSha256Text(version.archiveSha256)) {
        *error = QStringLiteral("SHA-256 inválido para o pacote %1").arg(version.version);
        return false;
    }
    const QJsonValue next = document.value(QStringLiteral("nextKey"));
    // Absent means no rotation; a present "nextKey" that is null, empty or not a 32-byte key is an
    // error.
    if (!next.isUndefined()) {
        version.nextKey = decodeUpdatePublicKey(next.toString());
        if (version.nextKey.isEmpty()) {
            *error = QStringLiteral("Chave seguinte inválida no manifesto de versão.");
            return false;
        }
    }
    *out = version;
    return true;
}

bool parseSignedQueue(const QJsonObject &document, SignedQueue *out, QString *error)
{
    SignedQueue queue;
    const QJsonValue from = document.value(QStringLiteral("from"));
    // An integral number passes: 3 reads as revision 3, while 3.5 differs from its whole-number
    // conversion however that rounds, and then matches neither string below.
    if (from.isDouble() && from.toDouble() == double(longOf(from))) {
        queue.start = SignedQueue::Start::Revision;
        queue.from = longOf(from);
    } else if (from == QJsonValue(QStringLiteral("repair"))) {
        queue.start = SignedQueue::Start::Repair;
    } else if (from == QJsonValue(QStringLiteral("*"))) {
        queue.start = SignedQueue::Start::AnyRevision;
    } else {
        *error = QStringLiteral("Fila assinada sem revisão de partida.");
        return false;
    }
    queue.revision = longOf(document.value(QStringLiteral("revision")));
    queue.requiresRepair = document.value(QStringLiteral("requiresRepair")).toBool(false);
    queue.baseUrl = document.value(QStringLiteral("baseUrl")).toString();
    const QJsonValue atualizar = document.value(QStringLiteral("atualizar"));
    const QJsonValue apagar = document.value(QStringLiteral("apagar"));
    // Both members must be present as arrays; a missing "apagar" makes changesNothing false even
    // when nothing is listed.
    queue.changesNothing
        = atualizar.isArray() && atualizar.toArray().isEmpty() && apagar.isArray() && apagar.toArray().isEmpty();
    const QJsonArray entries = atualizar.toArray();
    for (int i = 0; i < entries.size(); ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        const QString sha = entry.value(QStringLiteral("sha256")).toString();
        if (!isSha256Text(sha)) {
            *error = QStringLiteral("SHA-256 inválido em atualizar[%1]: %2")
                         .arg(i)
                         .arg(entry.value(QStringLiteral("path")).toString());
            return false;
        }
        queue.sha256.append(sha.toLower());
    }
    *out = queue;
    return true;
}

SignatureCheck checkQueueStart(const SignedQueue &queue, bool repair, qint64 requestedFrom)
{
    if (repair)
        return queue.start == SignedQueue::Start::Repair ? SignatureCheck::Passed : SignatureCheck::WrongStart;
    // A numbered queue must start from exactly the revision asked for: from 5 answers a request
    // from 5, not one from 4.
    if (queue.start == SignedQueue::Start::Revision)
        return queue.from == requestedFrom ? SignatureCheck::Passed : SignatureCheck::WrongStart;
    // One file answers every revision the server never published; it can only send the launcher to
    // the (signed) repair manifest, never change a file itself.
    if (queue.start == SignedQueue::Start::AnyRevision && queue.requiresRepair && queue.changesNothing)
        return SignatureCheck::Passed;
    // Lands here: a repair manifest sent for a normal request, or a "*" answer that changes files
    // or does not demand a repair.
    return SignatureCheck::WrongStart;
}

SignatureCheck checkRollback(qint64 signedRevision, qint64 localRevision)
{
    // Equal revisions pass. Signed 7 against local 9 is Rollback; with no local revision (-1), any
    // revision from 0 up passes.
    return signedRevision < localRevision ? SignatureCheck::Rollback : SignatureCheck::Passed;
}

SignatureCheck checkAddress(const QString &address, const QString &signedBase)
{
    // Only a downgrade is refused: with an http or empty signed base, any address passes. Schemes
    // are lowered first, so HTTP under https is refused too.
    if (schemeOf(signedBase) == QLatin1String("https") && schemeOf(address) != QLatin1String("https"))
        return SignatureCheck::InsecureAddress;
    return SignatureCheck::Passed;
}

SignatureCheck applyRotation(UpdateKeys *keys, const QByteArray &signedBy, const QByteArray &announcedKey)
{
    // The signer must be one of the two trusted keys; an empty signer is refused even when
    // keys->next is empty.
    if (signedBy.isEmpty() || (signedBy != keys->current && signedBy != keys->next))
        return SignatureCheck::RotationRefused;
    UpdateKeys after = *keys;
    // The first manifest signed by the announced key ends the rotation: the old key goes.
    if (signedBy == after.next && signedBy != after.current) {
        after.current = after.next;
        after.next.clear();
    }
    // A non-empty announced key that is not already current replaces any pending next key: {A, B}
    // signed by A announcing C becomes {A, C}. An announcement equal to the current key changes
    // nothing.
    if (!announcedKey.isEmpty() && announcedKey != after.current) {
        if (signedBy != after.current)
            return SignatureCheck::RotationRefused;
        after.next = announcedKey;
    }
    *keys = after;
    return SignatureCheck::Passed;
}

QString signatureCheckStage(SignatureCheck check)
{
    // Five failures share the stage "assinatura" and one player message; only signatureCheckDetail
    // tells them apart.
    switch (check) {
    case SignatureCheck::Passed:
        return QString();
    case SignatureCheck::NoSignature:
    case SignatureCheck::BadSignature:
    case SignatureCheck::OtherKey:
    case SignatureCheck::Expired:
    case SignatureCheck::RotationRefused:
        return QStringLiteral("assinatura");
    case SignatureCheck::WrongStart:
        return QStringLiteral("revisao_inicial");
    case SignatureCheck::Rollback:
        return QStringLiteral("revisao_anterior");
    case SignatureCheck::InsecureAddress:
        return QStringLiteral("endereco_inseguro");
    }
    return QString();
}

QString signatureCheckMessage(SignatureCheck check)
{
    switch (check) {
    case SignatureCheck::Passed:
        return QString();
    case SignatureCheck::NoSignature:
    case SignatureCheck::BadSignature:
    case SignatureCheck::OtherKey:
    case SignatureCheck::Expired:
    case SignatureCheck::RotationRefused:
        return QStringLiteral("A resposta do servidor de atualização não tem uma assinatura válida.");
    case SignatureCheck::WrongStart:
        return QStringLiteral("A fila de atualização recebida não parte da revisão pedida.");
    case SignatureCheck::Rollback:
        return QStringLiteral("O servidor ofereceu uma revisão anterior à instalada.");
    case SignatureCheck::InsecureAddress:
        return QStringLiteral("Endereço sem criptografia recusado: o servidor publica por https.");
    }
    return QString();
}

QString signatureCheckDetail(SignatureCheck check)
{
    switch (check) {
    case SignatureCheck::Passed:
        return QString();
    case SignatureCheck::NoSignature:
        return QStringLiteral("sem assinatura");
    case SignatureCheck::BadSignature:
        return QStringLiteral("assinatura inválida");
    case SignatureCheck::OtherKey:
        return QStringLiteral("assinada por outra chave");
    case SignatureCheck::Expired:
        return QStringLiteral("assinatura expirada");
    case SignatureCheck::WrongStart:
        return QStringLiteral("fila de outra revisão de partida");
    case SignatureCheck::Rollback:
        return QStringLiteral("revisão abaixo da local");
    case SignatureCheck::InsecureAddress:
        return QStringLiteral("endereço http sob base https");
    case SignatureCheck::RotationRefused:
        return QStringLiteral("nova chave não anunciada pela chave atual");
    }
    return QString();
}
