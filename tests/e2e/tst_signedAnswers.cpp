// Signed answers from the real quillmere-server: keygen, publish and sign record them, serve sends
// them, export writes them (and nginx serves them); the launcher's verifying unit accepts them. A
// repository without a key answers exactly as before.

#include "E2eSupport.h"

#include "update/Sha256.h"
#include "update/UpdateSignature.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <sys/stat.h>

using namespace e2e;

namespace {

const QMap<QString, QByteArray> revisionOne = {
    { QStringLiteral("dx.exe"), "dx-one" },
    { QStringLiteral("gl.exe"), "gl-one" },
    { QStringLiteral("data/a.txt"), "alpha" },
    { QStringLiteral("old/o.txt"), "old" },
};
const QMap<QString, QByteArray> revisionTwo = {
    { QStringLiteral("dx.exe"), "dx-two, longer" },
    { QStringLiteral("gl.exe"), "gl-one" },
    { QStringLiteral("data/b.txt"), "beta" },
    { QString::fromUtf8("new/\xC3\xA7 a.txt"), "new" },
};

const QString signedBase = QStringLiteral("https://updates.example.test");

int publishTree(const QString &repo, const QString &scratch, const QMap<QString, QByteArray> &files,
    const QStringList &extra = {}, QByteArray *output = nullptr)
{
    const QString client = scratch + QStringLiteral("/client");
    QDir(client).removeRecursively();
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!tryWriteFile(client + QLatin1Char('/') + it.key(), it.value()))
            return -1;
    }
    return runTool(
        QStringList { QStringLiteral("publish"), QStringLiteral("--repo"), repo, QStringLiteral("--client"), client }
            + extra,
        output);
}

// The public key keygen printed for a new key at path; empty when it failed.
QString makeKey(const QString &path)
{
    QByteArray output;
    if (runTool({ QStringLiteral("keygen"), QStringLiteral("--out"), path }, &output) != 0)
        return QString();
    return QString::fromLatin1(output.trimmed());
}

QJsonObject verified(const QByteArray &body, const UpdateKeys &keys, QByteArray *signedBy = nullptr)
{
    QJsonObject document;
    QByteArray by;
    const SignatureCheck check = verifySignedAnswer(body, keys, &document, &by);
    if (check != SignatureCheck::Passed)
        qWarning("refused (%s): %s", qPrintable(signatureCheckDetail(check)), body.constData());
    if (signedBy)
        *signedBy = by;
    return document;
}

// What an unsigned repository answers: the signed document without what signing adds.
QByteArray withoutSigning(QJsonObject document)
{
    for (const char *name : { "key", "expires", "baseUrl", "from" })
        document.remove(QLatin1String(name));
    QJsonArray entries = document.value(QStringLiteral("atualizar")).toArray();
    for (int i = 0; i < entries.size(); ++i) {
        QJsonObject entry = entries.at(i).toObject();
        entry.remove(QStringLiteral("sha256"));
        entries.replace(i, entry);
    }
    document.insert(QStringLiteral("atualizar"), entries);
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

QByteArray contentOf(const QString &path)
{
    const QString relative = path.mid(int(strlen("client/")));
    return revisionTwo.contains(relative) ? revisionTwo.value(relative) : revisionOne.value(relative);
}

} // namespace

class SignedAnswersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void keygenWritesAKeyOnlyItsOwnerReads();
    void servedAnswersVerifyAndOnlyAddToTheUnsignedOnes_data();
    void servedAnswersVerifyAndOnlyAddToTheUnsignedOnes();
    void versionManifestCoversTheArchive();
    void exportSignsAsItWritesAndRewritesNothingTheSameDay();
    void signAnnouncesTheNextKeyAndTheNextKeyTakesOver();
    void publishWithoutTheKeyLeavesTheNewRevisionUnsigned();
    void signingOptionsAreChecked_data();
    void signingOptionsAreChecked();

private:
    QTemporaryDir m_dir;
    QString m_signedRepo;
    QString m_plainRepo;
    QString m_keyFile;
    UpdateKeys m_keys;
    ServerProcess m_signed;
    ServerProcess m_plain;
};

void SignedAnswersTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_keyFile = m_dir.filePath(QStringLiteral("signing.key"));
    m_keys.current = decodeUpdatePublicKey(makeKey(m_keyFile));
    QVERIFY(!m_keys.current.isEmpty());
    m_signedRepo = m_dir.filePath(QStringLiteral("signed"));
    m_plainRepo = m_dir.filePath(QStringLiteral("plain"));
    const QStringList signing { QStringLiteral("--signing-key"), m_keyFile, QStringLiteral("--public-url"),
        signedBase };
    QByteArray output;
    QCOMPARE(publishTree(m_signedRepo, m_dir.path(), revisionOne,
                 signing + QStringList { QStringLiteral("--full-version"), QStringLiteral("1.0") }, &output),
        0);
    QVERIFY2(publishTree(m_signedRepo, m_dir.path(), revisionTwo, signing, &output) == 0, output.constData());
    QVERIFY2(output.contains("signed 6 answers for revision 2"), output.constData());
    QCOMPARE(publishTree(
                 m_plainRepo, m_dir.path(), revisionOne, { QStringLiteral("--full-version"), QStringLiteral("1.0") }),
        0);
    QVERIFY2(publishTree(m_plainRepo, m_dir.path(), revisionTwo, {}, &output) == 0, output.constData());
    QVERIFY2(!output.contains("sign"), output.constData());
    QVERIFY2(m_signed.start(m_signedRepo), m_signed.log().constData());
    QVERIFY2(m_plain.start(m_plainRepo), m_plain.log().constData());
}

void SignedAnswersTest::keygenWritesAKeyOnlyItsOwnerReads()
{
    struct stat info
    {
    };
    QCOMPARE(::stat(QFile::encodeName(m_keyFile).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 0777), 0600);
    QVERIFY(readFile(m_keyFile).startsWith("-----BEGIN PRIVATE KEY-----"));
    // The private key never reaches the output.
    const QString other = m_dir.filePath(QStringLiteral("other.key"));
    QByteArray output;
    QCOMPARE(runTool({ QStringLiteral("keygen"), QStringLiteral("--out"), other }, &output), 0);
    QCOMPARE(output.trimmed().size(), 44);
    QVERIFY(!output.contains("PRIVATE"));
    QVERIFY(decodeUpdatePublicKey(QString::fromLatin1(output)) != m_keys.current);

    // An existing file, perhaps the key every launcher pins, is never replaced.
    const QByteArray before = readFile(other);
    QCOMPARE(runTool({ QStringLiteral("keygen"), QStringLiteral("--out"), other }, &output), 1);
    QVERIFY2(output.contains("cannot create"), output.constData());
    QCOMPARE(readFile(other), before);
    QCOMPARE(runTool({ QStringLiteral("keygen") }, &output), 2);
}

void SignedAnswersTest::servedAnswersVerifyAndOnlyAddToTheUnsignedOnes_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("repair");
    QTest::addColumn<qint64>("from");
    QTest::newRow("from an older revision") << QByteArray("/updater.php?from=1&schema=5") << false << qint64(1);
    QTest::newRow("from the baseline") << QByteArray("/updater.php?from=-1&schema=5") << false << qint64(-1);
    QTest::newRow("already newest") << QByteArray("/updater.php?from=2&schema=5") << false << qint64(2);
    QTest::newRow("never published") << QByteArray("/updater.php?from=7&schema=5") << false << qint64(7);
    QTest::newRow("never published, zero") << QByteArray("/updater.php?from=0&schema=5") << false << qint64(0);
    QTest::newRow("repair") << QByteArray("/updater.php?repair=1&schema=5") << true << qint64(-1);
}

void SignedAnswersTest::servedAnswersVerifyAndOnlyAddToTheUnsignedOnes()
{
    QFETCH(QByteArray, target);
    QFETCH(bool, repair);
    QFETCH(qint64, from);
    const HttpReply reply = httpRequest(m_signed.port(), "GET", target);
    const HttpReply plain = httpRequest(m_plain.port(), "GET", target);
    QCOMPARE(reply.status, 200);
    QCOMPARE(plain.status, 200);
    QCOMPARE(reply.headers.value("content-type"), plain.headers.value("content-type"));
    QVERIFY2(!plain.body.contains("signature") && !plain.body.contains("sha256"), plain.body.constData());

    const QJsonObject document = verified(reply.body, m_keys);
    QVERIFY(!document.isEmpty());
    QCOMPARE(checkExpiry(document, QDateTime::currentDateTimeUtc()), SignatureCheck::Passed);
    QCOMPARE(checkExpiry(document, QDateTime::currentDateTimeUtc().addDays(32)), SignatureCheck::Expired);
    SignedQueue queue;
    QString error;
    QVERIFY2(parseSignedQueue(document, &queue, &error), qPrintable(error));
    QCOMPARE(checkQueueStart(queue, repair, from), SignatureCheck::Passed);
    QCOMPARE(checkQueueStart(queue, !repair, from), SignatureCheck::WrongStart);
    QCOMPARE(checkRollback(queue.revision, 2), SignatureCheck::Passed);
    QCOMPARE(queue.baseUrl, signedBase);

    const QJsonArray entries = document.value(QStringLiteral("atualizar")).toArray();
    QCOMPARE(queue.sha256.size(), entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        const QString path = entries.at(i).toObject().value(QStringLiteral("path")).toString();
        QVERIFY2(sha256Matches(sha256Of(contentOf(path)), queue.sha256.at(i)), qPrintable(path));
    }
    // Signing adds members and changes none.
    QCOMPARE(withoutSigning(document), plain.body);
}

void SignedAnswersTest::versionManifestCoversTheArchive()
{
    const HttpReply manifest = httpRequest(m_signed.port(), "GET", "/version.json");
    QCOMPARE(manifest.status, 200);
    QCOMPARE(manifest.headers.value("content-type"), QByteArray("application/json"));
    const QJsonObject document = verified(manifest.body, m_keys);
    QCOMPARE(checkExpiry(document, QDateTime::currentDateTimeUtc()), SignatureCheck::Passed);
    SignedVersion version;
    QString error;
    QVERIFY2(parseSignedVersion(document, &version, &error), qPrintable(error));
    QCOMPARE(version.version, QStringLiteral("1.0"));
    QVERIFY(version.nextKey.isEmpty());
    QCOMPARE(version.baseUrl, signedBase);
    const HttpReply archive = httpRequest(m_signed.port(), "GET", "/fullclient/1.0.zip");
    QCOMPARE(archive.status, 200);
    QCOMPARE(version.archiveSize, qint64(archive.body.size()));
    QVERIFY(sha256Matches(sha256Of(archive.body), version.archiveSha256));

    // The unsigned texts stay as they were; a repository without a key has no manifest.
    QCOMPARE(httpRequest(m_signed.port(), "GET", "/version.quillmere").body, QByteArray("1.0"));
    QCOMPARE(httpRequest(m_plain.port(), "GET", "/version.quillmere").body, QByteArray("1.0"));
    QCOMPARE(httpRequest(m_plain.port(), "GET", "/version.json").status, 404);
}

void SignedAnswersTest::exportSignsAsItWritesAndRewritesNothingTheSameDay()
{
    const QString base = QStringLiteral("https://cdn.example.test/game");
    const QString signedOut = m_dir.filePath(QStringLiteral("export-signed"));
    const QString plainOut = m_dir.filePath(QStringLiteral("export-plain"));
    const QStringList exportSigned { QStringLiteral("export"), QStringLiteral("--repo"), m_signedRepo,
        QStringLiteral("--out"), signedOut, QStringLiteral("--base-url"), base, QStringLiteral("--signing-key"),
        m_keyFile };
    QByteArray output;
    QVERIFY2(runTool(exportSigned, &output) == 0, output.constData());
    QVERIFY2(output.contains("signed with key " + m_keys.current.toBase64()), output.constData());
    QVERIFY2(exportRepository(m_plainRepo, plainOut, base, &output) == 0, output.constData());

    const QMap<QString, QByteArray> signedFiles = treeOf(signedOut);
    const QMap<QString, QByteArray> plainFiles = treeOf(plainOut);
    QVERIFY(!plainFiles.contains(QStringLiteral("version.json")));
    QVERIFY(signedFiles.contains(QStringLiteral("version.json")));
    int queues = 0;
    for (auto it = plainFiles.cbegin(); it != plainFiles.cend(); ++it) {
        if (!it.key().startsWith(QLatin1String("queue/")))
            continue;
        ++queues;
        QVERIFY2(!it.value().contains("signature"), qPrintable(it.key()));
        const QJsonObject document = verified(signedFiles.value(it.key()), m_keys);
        QVERIFY2(!document.isEmpty(), qPrintable(it.key()));
        QCOMPARE(document.value(QStringLiteral("baseUrl")).toString(), base);
        QCOMPARE(withoutSigning(document), it.value());
        SignedQueue queue;
        QString error;
        QVERIFY2(parseSignedQueue(document, &queue, &error), qPrintable(error));
        const QJsonArray entries = document.value(QStringLiteral("atualizar")).toArray();
        for (int i = 0; i < entries.size(); ++i) {
            const QString url = entries.at(i).toObject().value(QStringLiteral("downloadUrl")).toString();
            QCOMPARE(checkAddress(url, queue.baseUrl), SignatureCheck::Passed);
            QVERIFY2(url.endsWith(queue.sha256.at(i)), qPrintable(url));
        }
    }
    QCOMPARE(queues, 5); // from -1, 1 and 2, repair, other
    SignedVersion version;
    QString error;
    QVERIFY(parseSignedVersion(verified(signedFiles.value(QStringLiteral("version.json")), m_keys), &version, &error));
    QVERIFY(sha256Matches(sha256Of(signedFiles.value(QStringLiteral("fullclient/1.0.zip"))), version.archiveSha256));

    // Signatures made the same day are the same bytes: a re-export rewrites nothing.
    QVERIFY2(runTool(exportSigned, &output) == 0, output.constData());
    QVERIFY2(output.contains("(0 rewritten)") && output.contains("(unchanged)"), output.constData());
    QCOMPARE(treeOf(signedOut), signedFiles);

    if (nginxBinary().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps installs nginx-light)");
    const quint16 port = freePort();
    QVERIFY(port != 0);
    NginxProcess nginx;
    QVERIFY2(nginx.start(m_dir.filePath(QStringLiteral("nginx")), signedOut, port,
                 QStringLiteral("127.0.0.1:%1").arg(m_signed.port()), QStringLiteral("/link.php")),
        nginx.errors().constData());
    const HttpReply manifest = httpRequest(port, "GET", "/version.json");
    QCOMPARE(manifest.status, 200);
    QCOMPARE(manifest.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(manifest.headers.value("cache-control"), QByteArray("public, max-age=5, must-revalidate"));
    QCOMPARE(manifest.body, signedFiles.value(QStringLiteral("version.json")));
    const HttpReply queue = httpRequest(port, "GET", "/updater.php?from=1&schema=5");
    QCOMPARE(queue.status, 200);
    QVERIFY(!verified(queue.body, m_keys).isEmpty());
}

void SignedAnswersTest::signAnnouncesTheNextKeyAndTheNextKeyTakesOver()
{
    QTemporaryDir dir;
    const QString repo = dir.filePath(QStringLiteral("repo"));
    const QString oldKey = dir.filePath(QStringLiteral("old.key"));
    const QString newKey = dir.filePath(QStringLiteral("new.key"));
    const QString oldPublic = makeKey(oldKey);
    const QString newPublic = makeKey(newKey);
    QVERIFY(!oldPublic.isEmpty() && !newPublic.isEmpty());
    QCOMPARE(publishTree(repo, dir.path(), revisionOne,
                 { QStringLiteral("--full-version"), QStringLiteral("1.0"), QStringLiteral("--signing-key"), oldKey }),
        0);
    ServerProcess server;
    QVERIFY2(server.start(repo), server.log().constData());

    // A launcher pinning the old key, and one that will have been offline during the rotation.
    UpdateKeys online { decodeUpdatePublicKey(oldPublic), {} };
    const UpdateKeys offline = online;

    QByteArray output;
    QVERIFY2(runTool({ QStringLiteral("sign"), QStringLiteral("--repo"), repo, QStringLiteral("--signing-key"), oldKey,
                         QStringLiteral("--next-key"), newPublic },
                 &output)
            == 0,
        output.constData());
    QVERIFY2(output.contains("announced the next key " + newPublic.toLatin1()), output.constData());
    QByteArray signedBy;
    QJsonObject document = verified(httpRequest(server.port(), "GET", "/version.json").body, online, &signedBy);
    SignedVersion version;
    QString error;
    QVERIFY2(parseSignedVersion(document, &version, &error), qPrintable(error));
    QCOMPARE(version.nextKey, decodeUpdatePublicKey(newPublic));
    QCOMPARE(applyRotation(&online, signedBy, version.nextKey), SignatureCheck::Passed);
    QCOMPARE(online.next, decodeUpdatePublicKey(newPublic));

    // The switch: everything is signed by the new key from now on.
    QVERIFY2(
        runTool({ QStringLiteral("sign"), QStringLiteral("--repo"), repo, QStringLiteral("--signing-key"), newKey },
            &output)
            == 0,
        output.constData());
    const QByteArray manifest = httpRequest(server.port(), "GET", "/version.json").body;
    document = verified(manifest, online, &signedBy);
    QVERIFY(parseSignedVersion(document, &version, &error));
    QCOMPARE(applyRotation(&online, signedBy, version.nextKey), SignatureCheck::Passed);
    QCOMPARE(online.current, decodeUpdatePublicKey(newPublic));
    QVERIFY(online.next.isEmpty());
    QVERIFY(!verified(httpRequest(server.port(), "GET", "/updater.php?from=1&schema=5").body, online).isEmpty());

    // Offline all along: it never learnt the new key and refuses what it signs.
    QJsonObject ignored;
    QCOMPARE(verifySignedAnswer(manifest, offline, &ignored, &signedBy), SignatureCheck::OtherKey);
}

void SignedAnswersTest::publishWithoutTheKeyLeavesTheNewRevisionUnsigned()
{
    QTemporaryDir dir;
    const QString repo = dir.filePath(QStringLiteral("repo"));
    QCOMPARE(
        publishTree(repo, dir.path(), revisionOne,
            { QStringLiteral("--full-version"), QStringLiteral("1.0"), QStringLiteral("--signing-key"), m_keyFile }),
        0);
    QByteArray output;
    QVERIFY2(publishTree(repo, dir.path(), revisionTwo, {}, &output) == 0, output.constData());
    QVERIFY2(output.contains("warning: revision 2 is not signed"), output.constData());
    ServerProcess server;
    QVERIFY2(server.start(repo), server.log().constData());
    // Revision 1's signatures would answer for a revision that is no longer the newest.
    const HttpReply queue = httpRequest(server.port(), "GET", "/updater.php?from=1&schema=5");
    QCOMPARE(queue.status, 200);
    QVERIFY2(!queue.body.contains("signature"), queue.body.constData());
    QCOMPARE(QJsonDocument::fromJson(queue.body).object().value(QStringLiteral("revision")).toInt(), 2);
    QCOMPARE(httpRequest(server.port(), "GET", "/version.json").status, 404);

    // sign puts it right.
    QVERIFY2(runTool({ QStringLiteral("sign"), QStringLiteral("--repo"), repo, QStringLiteral("--signing-key"),
                         m_keyFile, QStringLiteral("--valid-days"), QStringLiteral("7") },
                 &output)
            == 0,
        output.constData());
    const QJsonObject document
        = verified(httpRequest(server.port(), "GET", "/updater.php?from=1&schema=5").body, m_keys);
    QCOMPARE(document.value(QStringLiteral("revision")).toInt(), 2);
    const QDateTime expires = QDateTime::fromString(document.value(QStringLiteral("expires")).toString(), Qt::ISODate);
    QCOMPARE(expires, QDateTime(QDateTime::currentDateTimeUtc().date().addDays(7), QTime(0, 0), Qt::UTC));
}

void SignedAnswersTest::signingOptionsAreChecked_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("complaint");
    const QString repo = QStringLiteral("@REPO@");
    const QString key = QStringLiteral("@KEY@");
    QTest::newRow("sign without a key") << QStringList { QStringLiteral("sign"), QStringLiteral("--repo"), repo } << 2
                                        << QByteArray("sign needs --repo DIR and --signing-key FILE");
    QTest::newRow("validity without a key") << QStringList { QStringLiteral("publish"), QStringLiteral("--repo"), repo,
        QStringLiteral("--client"), QStringLiteral("@CLIENT@"), QStringLiteral("--valid-days"), QStringLiteral("3") }
                                            << 2 << QByteArray("need --signing-key FILE");
    QTest::newRow("validity of no days") << QStringList { QStringLiteral("sign"), QStringLiteral("--repo"), repo,
        QStringLiteral("--signing-key"), key, QStringLiteral("--valid-days"), QStringLiteral("0") }
                                         << 2 << QByteArray("--valid-days must be");
    QTest::newRow("next key not a key") << QStringList { QStringLiteral("sign"), QStringLiteral("--repo"), repo,
        QStringLiteral("--signing-key"), key, QStringLiteral("--next-key"), QStringLiteral("c2hvcnQ=") }
                                        << 2 << QByteArray("--next-key must be");
    QTest::newRow("a key file holding no key") << QStringList { QStringLiteral("sign"), QStringLiteral("--repo"), repo,
        QStringLiteral("--signing-key"), QStringLiteral("@CLIENT@/dx.exe") }
                                               << 1 << QByteArray("holds no Ed25519 private key");
    QTest::newRow("a signed base that is no address") << QStringList { QStringLiteral("sign"), QStringLiteral("--repo"),
        repo, QStringLiteral("--signing-key"), key, QStringLiteral("--public-url"),
        QStringLiteral("updates.example.test") } << 2 << QByteArray("--public-url must be");
    QTest::newRow("export validity without a key") << QStringList { QStringLiteral("export"), QStringLiteral("--repo"),
        repo, QStringLiteral("--out"), QStringLiteral("@OUT@"), QStringLiteral("--base-url"), signedBase,
        QStringLiteral("--next-key"), QStringLiteral("c2hvcnQ=") }
                                                   << 2 << QByteArray("need --signing-key FILE");
}

void SignedAnswersTest::signingOptionsAreChecked()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, complaint);
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("client"));
    writeFile(client + QStringLiteral("/dx.exe"), "dx");
    for (QString &argument : arguments) {
        argument.replace(QLatin1String("@REPO@"), m_plainRepo)
            .replace(QLatin1String("@KEY@"), m_keyFile)
            .replace(QLatin1String("@CLIENT@"), client)
            .replace(QLatin1String("@OUT@"), dir.filePath(QStringLiteral("out")));
    }
    QByteArray output;
    QCOMPARE(runTool(arguments, &output), exitCode);
    QVERIFY2(output.contains(complaint), output.constData());
    QCOMPARE(httpRequest(m_plain.port(), "GET", "/version.json").status, 404);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("out"))));
}

QTEST_GUILESS_MAIN(SignedAnswersTest)
#include "tst_signedAnswers.moc"
