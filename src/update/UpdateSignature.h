#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Signed answers of the update server: the version manifest ("/version.json") and the queue
// answers, each a compact JSON object D sent as D without its closing brace, then
// ,"signature":"<base64 Ed25519 signature of D>"} — so a launcher without a key reads one more
// member, and one with a key verifies the exact bytes it then reads. Pure functions, any thread;
// nothing here touches the disk or the network.

// Which refusal check an answer failed; Passed when it failed none.
enum class SignatureCheck {
    Passed,
    NoSignature, // no signature member closes the answer
    BadSignature, // the signature does not verify, or the signed part is no JSON object
    OtherKey, // signed by a key this launcher does not trust
    Expired, // more than a day past its "expires", or without a readable one
    WrongStart, // a queue that does not start from the revision asked for (mix-and-match)
    Rollback, // a queue whose revision lies below the local one
    InsecureAddress, // an http address where the signed base is https
    RotationRefused, // a new key announced by a key other than the current one
};

constexpr int updatePublicKeySize = 32;

// A public key as the build setting and the server write it: base64 of its 32 raw bytes. Empty
// when the text is empty or no such key.
QByteArray decodeUpdatePublicKey(const QString &base64);

// The key this build pins (the QUILLMERE_UPDATE_PUBLIC_KEY setting), raw; empty when the build
// takes updates unsigned.
QByteArray pinnedUpdatePublicKey();

// What a launcher trusts: its current key (the pinned one until a rotation replaced it) and, while a
// rotation runs, the next key that the current one announced.
struct UpdateKeys
{
    QByteArray current;
    QByteArray next; // empty: no rotation under way
};

// Splits body into the signed document and its signature and verifies it with the trusted key that
// the document names in "key". On Passed, document holds the signed fields (parsed from the signed
// bytes alone, so nothing unsigned can be read) and signedBy the key that verified them.
SignatureCheck verifySignedAnswer(
    const QByteArray &body, const UpdateKeys &keys, QJsonObject *document, QByteArray *signedBy);

// Expired when now lies more than one day (the players' clocks) past the document's "expires"
// (ISO 8601 UTC), or when it has none.
SignatureCheck checkExpiry(const QJsonObject &document, const QDateTime &now);

// The signed version manifest.
struct SignedVersion
{
    QString version; // trimmed, not empty
    qint64 archiveSize = 0;
    QString archiveSha256; // 64 hex digits
    QByteArray nextKey; // raw; empty when no rotation is announced
    QString baseUrl; // the signed base address; may be empty
};

// False with a message for a manifest that lacks a field or holds an unreadable one.
bool parseSignedVersion(const QJsonObject &document, SignedVersion *out, QString *error);

// The fields of a signed queue answer beyond those of the unsigned schema 5.
struct SignedQueue
{
    enum class Start { Revision, Repair, AnyRevision };
    Start start = Start::Revision; // "from": a number, "repair", or "*" (any revision never published)
    qint64 from = 0; // for Start::Revision
    qint64 revision = 0; // read as the unsigned answer's "revision" is
    bool requiresRepair = false;
    bool changesNothing = false; // "atualizar" and "apagar" both empty arrays
    QStringList sha256; // per element of "atualizar", in order
    QString baseUrl;
};

// False with a message when "from" or an entry's "sha256" is missing or unreadable.
bool parseSignedQueue(const QJsonObject &document, SignedQueue *out, QString *error);

// WrongStart unless the answer answers this request: a repair manifest for repair, else the queue
// from requestedFrom, or the answer to any unpublished revision, which only asks for a repair.
SignatureCheck checkQueueStart(const SignedQueue &queue, bool repair, qint64 requestedFrom);

// Rollback when the signed revision lies below the local one (-1: none).
SignatureCheck checkRollback(qint64 signedRevision, qint64 localRevision);

// InsecureAddress when signedBase is https and address is plain http (schemes without regard to case).
SignatureCheck checkAddress(const QString &address, const QString &signedBase);

// Takes a verified version manifest into keys: one signed by the next key makes it the current
// one; a next key it announces is kept only when the current key signed it. RotationRefused leaves
// keys unchanged.
SignatureCheck applyRotation(UpdateKeys *keys, const QByteArray &signedBy, const QByteArray &announcedKey);

// The failure texts for a report: stage, message for the player or support, and a detail naming
// the check. Empty for Passed.
QString signatureCheckStage(SignatureCheck check);
QString signatureCheckMessage(SignatureCheck check);
QString signatureCheckDetail(SignatureCheck check);
