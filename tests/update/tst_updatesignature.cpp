// The verifying side of signed updates: real Ed25519 signatures made here with keys of the test's
// own, the refusal checks one by one, key rotation, and the SHA-256 that catches what a forged
// CRC-32 lets through.

#include "update/Crc32.h"
#include "update/Sha256.h"
#include "update/UpdateSignature.h"

#include "CrcForgery.h"
#include "TestSigningKey.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// A key pair as quillmere-server keygen makes one.
using TestKey = testsupport::TestSigningKey;

// Exercises the update code's checks on signed server answers, using three key pairs that live for
// the whole run. The helpers build queue documents and file entries. signedBody serialises a
// document compactly, signs exactly those bytes, and splices the signature member in as the last
// member, which is the form verifySignedAnswer is fed. Most tests call one check directly:
// checkExpiry, checkQueueStart, checkRollback, checkAddress or parseSignedQueue. The rotation test
// chains verifySignedAnswer, parseSignedVersion and applyRotation, carrying the trusted current
// and next key in one UpdateKeys between calls. The SHA-256 tests compare the incremental hasher
// against fixed digests and QCryptographicHash across piece sizes, reuse and file input.
QString inDays(int days)
{
    return QDateTime::currentDateTimeUtc().addDays(days).toString(Qt::ISODate);
}

// The document with "key" (naming namedKey) and "expires", closed by the signature member that
// signer makes, the way the server sends it.
QByteArray signedBody(QJsonObject document, const TestKey &signer, const TestKey &namedKey)
{
    // The "key" member names the key the answer claims, which need not be the signer. Passing
    // different signer and namedKey builds answers whose named key and signature disagree.
    document.insert(QStringLiteral("key"), namedKey.publicText());
    // A caller that set its own expiry keeps it. Otherwise the answer stays valid for 30 days, so
    // tests about other checks never trip over expiry.
    if (!document.contains(QStringLiteral("expires")))
        document.insert(QStringLiteral("expires"), inDays(30));
    // These compact bytes are exactly what gets signed. QJsonObject keeps its keys sorted, so the
    // same document always yields the same bytes.
    const QByteArray signedPart = QJsonDocument(document).toJson(QJsonDocument::Compact);
    // The closing brace is cut off, then the signature member and a new brace are appended. For
    // example, {"a":1} becomes {"a":1,"signature":"…"}, while the signature covers the original
    // seven bytes including their brace.
    return signedPart.left(signedPart.size() - 1) + ",\"signature\":\"" + signer.sign(signedPart).toBase64() + "\"}";
}

QByteArray signedBody(const QJsonObject &document, const TestKey &signer)
{
    // Names the signer's own key, the ordinary well-formed case.
    return signedBody(document, signer, signer);
}

// from is a QJsonValue because the start can be a revision number or one of the texts "repair" or
// "*". atualizar and apagar default to empty arrays.
QJsonObject queueDocument(const QJsonValue &from, qint64 revision, const QJsonArray &atualizar = {},
    const QJsonArray &apagar = {}, bool requiresRepair = false)
{
    return QJsonObject { { QStringLiteral("success"), true }, { QStringLiteral("revision"), revision },
        { QStringLiteral("requiresRepair"), requiresRepair }, { QStringLiteral("atualizar"), atualizar },
        { QStringLiteral("apagar"), apagar }, { QStringLiteral("from"), from } };
}

QJsonObject fileEntry(const QString &path, const QByteArray &content)
{
    // size, CRC-32 text and SHA-256 text are all computed from the given content. The tests can
    // then alter one field to make a single check fail.
    return QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("size"), content.size() },
        { QStringLiteral("crc32"), crc32Text(crc32Of(content.constData(), content.size())) },
        { QStringLiteral("sha256"), sha256Text(sha256Of(content)) } };
}

const TestKey &currentKey()
{
    // A function-local static is built once on first use, so every test signs and verifies with
    // the same pair. The tests rely on the three pairs differing.
    static const TestKey key;
    return key;
}

const TestKey &nextKey()
{
    static const TestKey key;
    return key;
}

const TestKey &strangerKey()
{
    static const TestKey key;
    return key;
}

} // namespace

// Registers SignatureCheck so it can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(SignatureCheck)

class UpdateSignatureTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each slot ending in _data fills the rows that QtTest then runs, one at a time, through the
    // slot of the same name.
    void decodesOnlyWholeKeys_data();
    void decodesOnlyWholeKeys();
    void verifiesOnlyWhatTheTrustedKeySigned_data();
    void verifiesOnlyWhatTheTrustedKeySigned();
    void readsTheSignedBytesAndNothingAppended();
    void unsignedReaderSeesTheSameAnswer();
    void refusesExpiredAnswersAfterADayOfTolerance_data();
    void refusesExpiredAnswersAfterADayOfTolerance();
    void queueMustAnswerTheRequestMade_data();
    void queueMustAnswerTheRequestMade();
    void refusesRollbackBelowTheLocalRevision_data();
    void refusesRollbackBelowTheLocalRevision();
    void refusesHttpUnderAnHttpsBase_data();
    void refusesHttpUnderAnHttpsBase();
    void parsesTheSignedQueueAndRefusesMissingDigests();
    void parsesTheSignedVersionManifest_data();
    void parsesTheSignedVersionManifest();
    void rotatesOnlyToAKeyTheCurrentKeyAnnounced();
    void everyRefusalNamesItsStageAndCheck();
    void sha256MatchesKnownVectorsInAnyPieces();
    void sha256OfAFileAndOfNothing();
    void sha256OfLargeStreamsInAnyPieces_data();
    void sha256OfLargeStreamsInAnyPieces();
    void forgedCrcIsCaughtBySha256();
};

void UpdateSignatureTest::decodesOnlyWholeKeys_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("a key") << currentKey().publicText() << true;
    QTest::newRow("with blanks around") << QStringLiteral("  %1\n").arg(currentKey().publicText()) << true;
    QTest::newRow("empty") << QString() << false;
    // A key must decode to exactly 32 bytes. Validly encoded texts of 31 and 33 bytes are both
    // refused, so the length is checked and not only the encoding.
    QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, 'k').toBase64()) << false;
    QTest::newRow("33 bytes") << QString::fromLatin1(QByteArray(33, 'k').toBase64()) << false;
    // Keeps the first 43 characters of a real key and ends with '!', which is outside the base64
    // alphabet.
    QTest::newRow("not base64") << QStringLiteral("%1!").arg(currentKey().publicText().left(43)) << false;
}

void UpdateSignatureTest::decodesOnlyWholeKeys()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    const QByteArray key = decodeUpdatePublicKey(text);
    // An empty result is how decodeUpdatePublicKey signals refusal. Accepted text must also decode
    // to the raw key itself, blanks around it included.
    QCOMPARE(!key.isEmpty(), accepted);
    if (accepted)
        QCOMPARE(key, currentKey().publicKey());
}

void UpdateSignatureTest::verifiesOnlyWhatTheTrustedKeySigned_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<SignatureCheck>("expected");
    // Starts from revision 3 and is signed as revision 4. The revision is checked after a
    // successful verification.
    const QJsonObject document = queueDocument(3, 4);
    const QByteArray good = signedBody(document, currentKey());
    QTest::newRow("signed by the current key") << good << SignatureCheck::Passed;
    // Line-end bytes after the closing brace do not break verification.
    QTest::newRow("with a final line end") << good + "\r\n" << SignatureCheck::Passed;
    QTest::newRow("signed by the announced next key") << signedBody(document, nextKey()) << SignatureCheck::Passed;
    QTest::newRow("unsigned") << QJsonDocument(document).toJson(QJsonDocument::Compact) << SignatureCheck::NoSignature;
    // The compact body opens with the sorted key "apagar", so a fake signature member is planted
    // first. The real trailing member is then renamed to "x". With no signature as the last
    // member, the answer counts as unsigned rather than badly signed.
    QTest::newRow("signature not last") << QByteArray(good)
                                               .replace("{\"apagar\"", "{\"signature\":\"AAAA\",\"apagar\"")
                                               .replace(",\"signature\":\"", ",\"x\":\"")
                                        << SignatureCheck::NoSignature;
    // Both revisions are one digit, so only the signed content changes and the body stays well
    // formed.
    QTest::newRow("revision changed after signing")
        << QByteArray(good).replace("\"revision\":4", "\"revision\":5") << SignatureCheck::BadSignature;
    // Revisions 4 and 5 give bodies of equal length up to the signature. The offset from good
    // therefore also cuts the other body right where its signature member starts, pairing answer 4
    // with the genuine signature of answer 5.
    QTest::newRow("signature of another answer") << QByteArray(good).left(good.indexOf(",\"signature\""))
            + signedBody(queueDocument(3, 5), currentKey()).mid(good.indexOf(",\"signature\""))
                                                 << SignatureCheck::BadSignature;
    // Six bytes before the end falls inside the base64 signature, ahead of the closing quote and
    // brace. Undecodable signature text counts as BadSignature, not NoSignature.
    QTest::newRow("signature not base64")
        << QByteArray(good).replace(good.size() - 6, 1, "*") << SignatureCheck::BadSignature;
    QTest::newRow("signature cut short") << QByteArray(good).remove(good.size() - 10, 8)
                                         << SignatureCheck::BadSignature;
    // The named key chooses the category. A trusted key named over someone else's signature is
    // BadSignature, while the row below, naming and signed by an untrusted key, is OtherKey.
    QTest::newRow("names our key, signed by another")
        << signedBody(document, strangerKey(), currentKey()) << SignatureCheck::BadSignature;
    QTest::newRow("signed by another key") << signedBody(document, strangerKey()) << SignatureCheck::OtherKey;
    // Built by hand because signedBody always inserts "key". Without a named key the answer is
    // refused as OtherKey even though a trusted key signed it.
    QJsonObject withoutKey = document;
    withoutKey.insert(QStringLiteral("expires"), inDays(1));
    const QByteArray withoutKeyPart = QJsonDocument(withoutKey).toJson(QJsonDocument::Compact);
    QTest::newRow("names no key") << withoutKeyPart.left(withoutKeyPart.size() - 1) + ",\"signature\":\""
            + currentKey().sign(withoutKeyPart).toBase64()
            + "\"}" << SignatureCheck::OtherKey;
}

void UpdateSignatureTest::verifiesOnlyWhatTheTrustedKeySigned()
{
    QFETCH(QByteArray, body);
    QFETCH(SignatureCheck, expected);
    // Both current and next are trusted here, which lets the next-key row pass.
    const UpdateKeys keys { currentKey().publicKey(), nextKey().publicKey() };
    QJsonObject document;
    QByteArray signedBy;
    QCOMPARE(verifySignedAnswer(body, keys, &document, &signedBy), expected);
    if (expected == SignatureCheck::Passed) {
        QCOMPARE(document.value(QStringLiteral("revision")).toInt(), 4);
        // signedBy reports which trusted key verified the answer. The rotation test feeds this
        // value to applyRotation.
        QVERIFY(signedBy == keys.current || signedBy == keys.next);
    }
}

void UpdateSignatureTest::readsTheSignedBytesAndNothingAppended()
{
    // A member slipped in after the signed part (here before the signature member, where a
    // careless reader would take it) is no part of what the launcher reads.
    const QByteArray good = signedBody(queueDocument(3, 4), currentKey());
    // lastIndexOf finds the real signature member, the last one in the body.
    const int marker = good.lastIndexOf(",\"signature\":\"");
    const QByteArray slipped = good.left(marker) + ",\"revision\":99" + good.mid(marker);
    QJsonObject document;
    QByteArray signedBy;
    // An empty next key means only the current key is trusted.
    const UpdateKeys keys { currentKey().publicKey(), {} };
    // The inserted member falls outside the bytes that were signed, yet verification still refuses
    // the body.
    QCOMPARE(verifySignedAnswer(slipped, keys, &document, &signedBy), SignatureCheck::BadSignature);
    QCOMPARE(verifySignedAnswer(good, keys, &document, &signedBy), SignatureCheck::Passed);
    // The returned document drops the signature member but keeps "key".
    QVERIFY(!document.contains(QStringLiteral("signature")));
    QCOMPARE(document.value(QStringLiteral("key")).toString(), currentKey().publicText());
}

void UpdateSignatureTest::unsignedReaderSeesTheSameAnswer()
{
    const QJsonObject document = queueDocument(3, 4, { fileEntry(QStringLiteral("client/a"), "a") });
    // A plain JSON parser reads the signed body. Splicing in the signature must leave valid JSON
    // whose members all equal the original ones.
    const QJsonObject asRead = QJsonDocument::fromJson(signedBody(document, currentKey())).object();
    for (auto it = document.constBegin(); it != document.constEnd(); ++it)
        QCOMPARE(asRead.value(it.key()), it.value());
    QVERIFY(asRead.value(QStringLiteral("signature")).isString());
}

void UpdateSignatureTest::refusesExpiredAnswersAfterADayOfTolerance_data()
{
    QTest::addColumn<QJsonValue>("expires");
    QTest::addColumn<SignatureCheck>("expected");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The tolerance sits between 23 and 25 hours past expiry. Rows on both sides pin the boundary
    // to about one day.
    QTest::newRow("valid for days") << QJsonValue(inDays(10)) << SignatureCheck::Passed;
    QTest::newRow("expired an hour ago, clock tolerance")
        << QJsonValue(now.addSecs(-3600).toString(Qt::ISODate)) << SignatureCheck::Passed;
    QTest::newRow("expired 23 hours ago")
        << QJsonValue(now.addSecs(qint64(-23) * 3600).toString(Qt::ISODate)) << SignatureCheck::Passed;
    QTest::newRow("expired 25 hours ago")
        << QJsonValue(now.addSecs(qint64(-25) * 3600).toString(Qt::ISODate)) << SignatureCheck::Expired;
    QTest::newRow("expired last month") << QJsonValue(inDays(-30)) << SignatureCheck::Expired;
    // Undefined marks that the test body must add no "expires" member at all.
    QTest::newRow("no expiry") << QJsonValue(QJsonValue::Undefined) << SignatureCheck::Expired;
    QTest::newRow("unreadable expiry") << QJsonValue(QStringLiteral("soon")) << SignatureCheck::Expired;
    // A timestamp without a zone, and a number of seconds, are both refused, even though they
    // point five days ahead.
    QTest::newRow("local time, no zone") << QJsonValue(now.addDays(5).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")))
                                         << SignatureCheck::Expired;
    QTest::newRow("a number") << QJsonValue(double(now.addDays(5).toSecsSinceEpoch())) << SignatureCheck::Expired;
}

void UpdateSignatureTest::refusesExpiredAnswersAfterADayOfTolerance()
{
    QFETCH(QJsonValue, expires);
    QFETCH(SignatureCheck, expected);
    QJsonObject document = queueDocument(3, 4);
    if (!expires.isUndefined())
        document.insert(QStringLiteral("expires"), expires);
    // The check is applied to the unsigned document first, with the current UTC time passed in
    // explicitly.
    QCOMPARE(checkExpiry(document, QDateTime::currentDateTimeUtc()), expected);
    // The whole path: verified, then expired.
    if (!expires.isUndefined()) {
        QJsonObject verified;
        QByteArray signedBy;
        // Signature verification passes even for expired answers. Expiry is judged only by
        // checkExpiry, afterwards.
        QCOMPARE(verifySignedAnswer(
                     signedBody(document, currentKey()), { currentKey().publicKey(), {} }, &verified, &signedBy),
            SignatureCheck::Passed);
        QCOMPARE(checkExpiry(verified, QDateTime::currentDateTime()), expected);
    }
}

void UpdateSignatureTest::queueMustAnswerTheRequestMade_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<bool>("repair");
    QTest::addColumn<qint64>("requested");
    QTest::addColumn<SignatureCheck>("expected");
    const QJsonArray files { fileEntry(QStringLiteral("client/dx.exe"), "dx") };
    // A numeric from must equal the revision the client asked from, -1 included. A repair answer
    // fits only a repair request, and a repair request accepts only a repair answer.
    QTest::newRow("from the revision asked")
        << queueDocument(3, 5, files) << false << qint64(3) << SignatureCheck::Passed;
    QTest::newRow("from -1 asked") << queueDocument(-1, 5, files) << false << qint64(-1) << SignatureCheck::Passed;
    QTest::newRow("signed for another starting revision")
        << queueDocument(2, 5, files) << false << qint64(3) << SignatureCheck::WrongStart;
    QTest::newRow("the baseline queue for a client with a revision")
        << queueDocument(-1, 5, files) << false << qint64(3) << SignatureCheck::WrongStart;
    QTest::newRow("a repair manifest for an incremental request")
        << queueDocument(QStringLiteral("repair"), 5, files) << false << qint64(3) << SignatureCheck::WrongStart;
    QTest::newRow("repair asked") << queueDocument(QStringLiteral("repair"), 5, files) << true << qint64(3)
                                  << SignatureCheck::Passed;
    QTest::newRow("a queue for a repair request")
        << queueDocument(3, 5, files) << true << qint64(3) << SignatureCheck::WrongStart;
    // The "*" start with requiresRepair set is accepted only when both atualizar and apagar are
    // empty. The three rows after this one break exactly one of those conditions each.
    QTest::newRow("unpublished revision: repair asked for, nothing changed")
        << queueDocument(QStringLiteral("*"), 5, {}, {}, true) << false << qint64(9) << SignatureCheck::Passed;
    QTest::newRow("the answer for any revision carrying files")
        << queueDocument(QStringLiteral("*"), 5, files, {}, true) << false << qint64(9) << SignatureCheck::WrongStart;
    QTest::newRow("the answer for any revision carrying removals") << queueDocument(QStringLiteral("*"), 5, {},
        { QStringLiteral("client/a") }, true) << false << qint64(9) << SignatureCheck::WrongStart;
    QTest::newRow("the answer for any revision without a repair")
        << queueDocument(QStringLiteral("*"), 5, {}, {}, false) << false << qint64(9) << SignatureCheck::WrongStart;
}

void UpdateSignatureTest::queueMustAnswerTheRequestMade()
{
    QFETCH(QJsonObject, document);
    QFETCH(bool, repair);
    QFETCH(qint64, requested);
    QFETCH(SignatureCheck, expected);
    SignedQueue queue;
    QString error;
    // Every row must parse, so any WrongStart comes from checkQueueStart and not from parsing.
    QVERIFY2(parseSignedQueue(document, &queue, &error), qPrintable(error));
    QCOMPARE(checkQueueStart(queue, repair, requested), expected);
}

void UpdateSignatureTest::refusesRollbackBelowTheLocalRevision_data()
{
    QTest::addColumn<qint64>("signedRevision");
    QTest::addColumn<qint64>("local");
    QTest::addColumn<SignatureCheck>("expected");
    QTest::newRow("newer") << qint64(5) << qint64(3) << SignatureCheck::Passed;
    QTest::newRow("the same") << qint64(5) << qint64(5) << SignatureCheck::Passed;
    // A client with no revision (-1) accepts revision 0.
    QTest::newRow("no local revision") << qint64(0) << qint64(-1) << SignatureCheck::Passed;
    // A signed revision below the local one is refused even though its signature would be genuine.
    QTest::newRow("an older signed queue replayed") << qint64(4) << qint64(5) << SignatureCheck::Rollback;
}

void UpdateSignatureTest::refusesRollbackBelowTheLocalRevision()
{
    QFETCH(qint64, signedRevision);
    QFETCH(qint64, local);
    QFETCH(SignatureCheck, expected);
    // Read from a signed answer, as the run will: "revision" as text, too, reads as the schema reads it.
    SignedQueue queue;
    QString error;
    // from is set to local so the document stays parseable. The revision is then overwritten as
    // text.
    QJsonObject document = queueDocument(local, 0);
    document.insert(QStringLiteral("revision"), QString::number(signedRevision));
    QVERIFY2(parseSignedQueue(document, &queue, &error), qPrintable(error));
    QCOMPARE(checkRollback(queue.revision, local), expected);
}

void UpdateSignatureTest::refusesHttpUnderAnHttpsBase_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("base");
    QTest::addColumn<SignatureCheck>("expected");
    const QString https = QStringLiteral("https://cdn.example.test/game");
    // Only an https base forbids other schemes below it. An http base or an empty base lets an
    // http address pass.
    QTest::newRow("https under https") << QStringLiteral("https://mirror.example.test/objects/ab/x") << https
                                       << SignatureCheck::Passed;
    QTest::newRow("http under https") << QStringLiteral("http://mirror.example.test/objects/ab/x") << https
                                      << SignatureCheck::InsecureAddress;
    // Schemes compare without regard to case.
    QTest::newRow("upper-case scheme") << QStringLiteral("HTTP://mirror.example.test/x")
                                       << QStringLiteral("HTTPS://cdn.example.test") << SignatureCheck::InsecureAddress;
    QTest::newRow("http under http") << QStringLiteral("http://127.0.0.1:8080/x")
                                     << QStringLiteral("http://127.0.0.1:8080") << SignatureCheck::Passed;
    QTest::newRow("no signed base") << QStringLiteral("http://127.0.0.1:8080/x") << QString() << SignatureCheck::Passed;
    QTest::newRow("another scheme under https")
        << QStringLiteral("ftp://mirror.example.test/x") << https << SignatureCheck::InsecureAddress;
}

void UpdateSignatureTest::refusesHttpUnderAnHttpsBase()
{
    QFETCH(QString, address);
    QFETCH(QString, base);
    QFETCH(SignatureCheck, expected);
    QCOMPARE(checkAddress(address, base), expected);
}

void UpdateSignatureTest::parsesTheSignedQueueAndRefusesMissingDigests()
{
    const QByteArray dx = "dx-two";
    QJsonObject document = queueDocument(2, 3, { fileEntry(QStringLiteral("client/dx.exe"), dx) }, {}, false);
    document.insert(QStringLiteral("baseUrl"), QStringLiteral("https://cdn.example.test"));
    SignedQueue queue;
    QString error;
    QVERIFY2(parseSignedQueue(document, &queue, &error), qPrintable(error));
    // A numeric from is read as a Revision start.
    QCOMPARE(queue.start, SignedQueue::Start::Revision);
    QCOMPARE(queue.from, qint64(2));
    QCOMPARE(queue.revision, qint64(3));
    QCOMPARE(queue.baseUrl, QStringLiteral("https://cdn.example.test"));
    // One SHA-256 text is collected per atualizar entry, in order.
    QCOMPARE(queue.sha256, QStringList { sha256Text(sha256Of(dx)) });
    // One file to update is enough to clear changesNothing.
    QVERIFY(!queue.changesNothing);

    QJsonObject entry = fileEntry(QStringLiteral("client/gl.exe"), "gl");
    entry.remove(QStringLiteral("sha256"));
    QVERIFY(!parseSignedQueue(
        queueDocument(2, 3, { fileEntry(QStringLiteral("client/dx.exe"), dx), entry }), &queue, &error));
    // The error names the zero-based index and path of the first bad entry, which is why the good
    // entry comes first.
    QCOMPARE(error, QString::fromUtf8("SHA-256 inválido em atualizar[1]: client/gl.exe"));
    // 63 hex characters is one short of a full digest, and is refused.
    entry.insert(QStringLiteral("sha256"), QString(63, QLatin1Char('a')));
    QVERIFY(!parseSignedQueue(queueDocument(2, 3, { entry }), &queue, &error));

    QJsonObject noStart = queueDocument(2, 3);
    noStart.remove(QStringLiteral("from"));
    QVERIFY(!parseSignedQueue(noStart, &queue, &error));
    // Unlike "revision", from given as text is refused, as is a fractional number.
    QVERIFY(!parseSignedQueue(queueDocument(QStringLiteral("3"), 3), &queue, &error));
    QVERIFY(!parseSignedQueue(queueDocument(2.5, 3), &queue, &error));
}

void UpdateSignatureTest::parsesTheSignedVersionManifest_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QString>("error");
    const QString sha = sha256Text(sha256Of("archive"));
    // The padded version text checks trimming. The error texts below quote the trimmed "2.0".
    const QJsonObject good { { QStringLiteral("version"), QStringLiteral(" 2.0 ") },
        { QStringLiteral("archiveSize"), 7 }, { QStringLiteral("archiveSha256"), sha } };
    QTest::newRow("without rotation") << good << QString();
    QJsonObject rotating = good;
    rotating.insert(QStringLiteral("nextKey"), nextKey().publicText());
    QTest::newRow("announcing the next key") << rotating << QString();
    QJsonObject badNext = good;
    badNext.insert(QStringLiteral("nextKey"), QStringLiteral("short"));
    // A nextKey that does not decode makes the whole manifest fail, instead of just being ignored.
    QTest::newRow("an unreadable next key")
        << badNext << QString::fromUtf8("Chave seguinte inválida no manifesto de versão.");
    QJsonObject noVersion = good;
    noVersion.insert(QStringLiteral("version"), QStringLiteral("  "));
    // A version of blanks only counts as missing.
    QTest::newRow("no version") << noVersion << QString::fromUtf8("Manifesto de versão sem versão.");
    QJsonObject noSize = good;
    noSize.remove(QStringLiteral("archiveSize"));
    QTest::newRow("no size") << noSize << QString::fromUtf8("Tamanho inválido para o pacote 2.0");
    QJsonObject noSha = good;
    noSha.insert(QStringLiteral("archiveSha256"), sha.left(10));
    QTest::newRow("no SHA-256") << noSha << QString::fromUtf8("SHA-256 inválido para o pacote 2.0");
}

void UpdateSignatureTest::parsesTheSignedVersionManifest()
{
    QFETCH(QJsonObject, document);
    QFETCH(QString, error);
    SignedVersion version;
    QString why;
    // Success must match an empty expected error, and why must stay empty on success.
    QCOMPARE(parseSignedVersion(document, &version, &why), error.isEmpty());
    QCOMPARE(why, error);
    if (error.isEmpty()) {
        QCOMPARE(version.version, QStringLiteral("2.0"));
        QCOMPARE(version.archiveSize, qint64(7));
        // Comparing against a digest of other content checks that the parsed digest is really
        // used.
        QVERIFY(sha256Matches(sha256Of("archive"), version.archiveSha256));
        QVERIFY(!sha256Matches(sha256Of("swapped"), version.archiveSha256));
        // nextKey holds the decoded raw key when announced and is empty otherwise.
        QCOMPARE(version.nextKey, document.contains(QStringLiteral("nextKey")) ? nextKey().publicKey() : QByteArray());
    }
}

void UpdateSignatureTest::rotatesOnlyToAKeyTheCurrentKeyAnnounced()
{
    const QByteArray current = currentKey().publicKey();
    const QByteArray next = nextKey().publicKey();
    const QByteArray stranger = strangerKey().publicKey();

    // A manifest signed by the current key without rotation changes nothing.
    UpdateKeys keys { current, {} };
    // signedBy equal to the current key and no announcement keeps both keys as they were.
    QCOMPARE(applyRotation(&keys, current, {}), SignatureCheck::Passed);
    QCOMPARE(keys.current, current);
    QVERIFY(keys.next.isEmpty());

    // A rotation attempted by the wrong key: refused, nothing learnt.
    QCOMPARE(applyRotation(&keys, stranger, next), SignatureCheck::RotationRefused);
    QCOMPARE(keys.current, current);
    QVERIFY(keys.next.isEmpty());
    // The same manifest never reaches the rotation: its signature is refused first.
    QJsonObject manifest { { QStringLiteral("version"), QStringLiteral("2.0") }, { QStringLiteral("archiveSize"), 1 },
        { QStringLiteral("archiveSha256"), sha256Text(sha256Of("x")) },
        { QStringLiteral("nextKey"), strangerKey().publicText() } };
    QJsonObject document;
    QByteArray signedBy;
    // A stranger's manifest never gets as far as applyRotation, because verification refuses its
    // signer first.
    QCOMPARE(
        verifySignedAnswer(signedBody(manifest, strangerKey()), keys, &document, &signedBy), SignatureCheck::OtherKey);

    // The current key announces the next one: both are trusted during the rotation.
    manifest.insert(QStringLiteral("nextKey"), nextKey().publicText());
    QCOMPARE(
        verifySignedAnswer(signedBody(manifest, currentKey()), keys, &document, &signedBy), SignatureCheck::Passed);
    SignedVersion version;
    QString error;
    QVERIFY(parseSignedVersion(document, &version, &error));
    // signedBy comes from the verification just above, as applyRotation expects the key that
    // actually signed.
    QCOMPARE(applyRotation(&keys, signedBy, version.nextKey), SignatureCheck::Passed);
    QCOMPARE(keys.current, current);
    QCOMPARE(keys.next, next);
    // While rotating, answers signed by either key pass.
    QCOMPARE(verifySignedAnswer(signedBody(queueDocument(1, 2), currentKey()), keys, &document, &signedBy),
        SignatureCheck::Passed);
    QCOMPARE(verifySignedAnswer(signedBody(queueDocument(1, 2), nextKey()), keys, &document, &signedBy),
        SignatureCheck::Passed);

    // The first manifest the next key signs ends the rotation: the old key is no longer trusted.
    manifest.remove(QStringLiteral("nextKey"));
    QCOMPARE(verifySignedAnswer(signedBody(manifest, nextKey()), keys, &document, &signedBy), SignatureCheck::Passed);
    // A manifest signed by the announced next key promotes it to current and clears next.
    QCOMPARE(applyRotation(&keys, signedBy, {}), SignatureCheck::Passed);
    QCOMPARE(keys.current, next);
    QVERIFY(keys.next.isEmpty());
    // Once promoted, the old current key is no longer trusted at all.
    QCOMPARE(verifySignedAnswer(signedBody(queueDocument(1, 2), currentKey()), keys, &document, &signedBy),
        SignatureCheck::OtherKey);

    // A key announced by the old key after the switch is refused.
    QCOMPARE(applyRotation(&keys, current, stranger), SignatureCheck::RotationRefused);
    QCOMPARE(keys.current, next);
    QVERIFY(keys.next.isEmpty());
}

void UpdateSignatureTest::everyRefusalNamesItsStageAndCheck()
{
    const QList<SignatureCheck> refusals { SignatureCheck::NoSignature, SignatureCheck::BadSignature,
        SignatureCheck::OtherKey, SignatureCheck::Expired, SignatureCheck::WrongStart, SignatureCheck::Rollback,
        SignatureCheck::InsecureAddress, SignatureCheck::RotationRefused };
    QSet<QString> details;
    // Stage names must be lowercase words joined by underscores.
    static const QRegularExpression stageForm(QStringLiteral("^[a-z]+(_[a-z]+)*$"));
    for (const SignatureCheck check : refusals) {
        QVERIFY(stageForm.match(signatureCheckStage(check)).hasMatch());
        QVERIFY(!signatureCheckMessage(check).isEmpty());
        details.insert(signatureCheckDetail(check));
    }
    // A set the same size as the list proves each refusal has its own distinct detail text.
    QCOMPARE(details.size(), refusals.size());
    QCOMPARE(signatureCheckStage(SignatureCheck::BadSignature), QStringLiteral("assinatura"));
    // Passed has no stage, which marks it as the one non-refusal.
    QVERIFY(signatureCheckStage(SignatureCheck::Passed).isEmpty());
}

void UpdateSignatureTest::sha256MatchesKnownVectorsInAnyPieces()
{
    QCOMPARE(sha256Text(sha256Of("abc")),
        QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    QCOMPARE(sha256Text(sha256Of(QByteArray())),
        QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    QByteArray million(1000000, 'a');
    Sha256 pieces;
    // 4093 leaves a remainder of 61 against the 64-byte block, so pieces straddle block edges.
    // That gives 244 full pieces of 4093 bytes, then a last piece of 1308.
    for (int at = 0; at < million.size(); at += 4093)
        pieces.add(million.constData() + at, qMin(4093, million.size() - at));
    const QByteArray digest = pieces.result();
    QCOMPARE(sha256Text(digest), QStringLiteral("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
    // result() starts over.
    pieces.add("abc", 3);
    QCOMPARE(pieces.result(), sha256Of("abc"));

    // Upper-case hex text is accepted.
    QVERIFY(sha256Matches(digest, sha256Text(digest).toUpper()));
    QVERIFY(!sha256Matches(digest, sha256Text(digest).left(63)));
    // The wrong character keeps the length at 64 but is not hex.
    QVERIFY(!sha256Matches(digest, sha256Text(digest).left(63) + QLatin1Char('g')));
    QVERIFY(!sha256Matches(QByteArray(), QString()));
}

void UpdateSignatureTest::sha256OfAFileAndOfNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("big.bin"));
    // 3 MiB plus 17 bytes means the file does not end on a round size.
    QByteArray content(3 * 1048576 + 17, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 131) ^ (i >> 11));
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    QCOMPARE(file.write(content), qint64(content.size()));
    file.close();
    // The streamed file digest must equal the in-memory digest.
    QCOMPARE(fileSha256(path), sha256Of(content));
    // A missing file yields an empty digest rather than an error code.
    QVERIFY(fileSha256(dir.filePath(QStringLiteral("missing"))).isEmpty());
}

// Large streams are hashed on a thread of their own: the digest must not depend on how the
// bytes arrive, where the hand-over happens, or on the object having been used before.
void UpdateSignatureTest::sha256OfLargeStreamsInAnyPieces_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("piece");
    // These sizes sit at, just past and far past 1 MiB. Piece sizes range from odd and small to
    // larger than that size and the whole stream at once.
    QTest::newRow("just past the inline part") << 1048577 << 4093;
    QTest::newRow("exactly the inline part") << 1048576 << 65536;
    QTest::newRow("many blocks, odd pieces") << 9 * 1048576 + 5 << 16381;
    // Pieces of 3 MiB plus 1 over 7 MiB plus 3 give two full pieces and a last piece of 1048577
    // bytes.
    QTest::newRow("pieces larger than a block") << 7 * 1048576 + 3 << 3 * 1048576 + 1;
    QTest::newRow("one piece") << 5 * 1048576 << 5 * 1048576;
}

void UpdateSignatureTest::sha256OfLargeStreamsInAnyPieces()
{
    QFETCH(int, size);
    QFETCH(int, piece);
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        content[i] = char((quint32(i) * 2654435761u) >> 24);
    // QCryptographicHash provides a reference independent of the hasher under test.
    const QByteArray expected = QCryptographicHash::hash(content, QCryptographicHash::Sha256);

    Sha256 hash;
    // The second round reuses the same object after result(), which must have reset its state.
    for (int round = 0; round < 2; ++round) {
        for (int at = 0; at < size; at += piece)
            hash.add(content.constData() + at, qMin(piece, size - at));
        QCOMPARE(hash.result(), expected);
    }
    hash.add("abc", 3);
    QCOMPARE(hash.result(), sha256Of("abc"));

    // Dropped halfway: the thread must end without touching freed memory.
    Sha256 abandoned;
    // The whole stream is added in one call and result() is never called. Destroying abandoned at
    // the end of scope is the case under test.
    abandoned.add(content.constData(), size);
}

void UpdateSignatureTest::forgedCrcIsCaughtBySha256()
{
    const QByteArray published = "MZ the real dx.exe, as the publisher signed it, padding padding";
    QByteArray evil = "MZ a planted dx.exe that runs something else, padding padding..";
    // Equal sizes mean the size field of a file entry would match as well.
    QCOMPARE(evil.size(), published.size());
    // The third argument is the offset where the helper may rewrite bytes. Four bytes lie past it,
    // and the next check confirms the CRC-32 then matches.
    evil = testsupport::forgeCrc32(published, evil, evil.size() - 4);
    QVERIFY(evil != published);

    const QString publishedCrc = crc32Text(crc32Of(published.constData(), published.size()));
    // The planted content passes the CRC-32 comparison against the published CRC text.
    QVERIFY(crc32Matches(crc32Of(evil.constData(), evil.size()), publishedCrc));
    SignedQueue queue;
    QString error;
    QVERIFY(parseSignedQueue(
        queueDocument(1, 2, { fileEntry(QStringLiteral("client/dx.exe"), published) }), &queue, &error));
    // The SHA-256 taken from the parsed queue accepts the published content and rejects the
    // planted one.
    QVERIFY(sha256Matches(sha256Of(published), queue.sha256.first()));
    QVERIFY(!sha256Matches(sha256Of(evil), queue.sha256.first()));
}

// Runs the tests without creating a GUI application.
QTEST_GUILESS_MAIN(UpdateSignatureTest)
#include "tst_updatesignature.moc"
