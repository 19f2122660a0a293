// quillmere-server export, served by nginx with the shipped docs/nginx.conf: the same answers as
// quillmere-server serve (apart from downloadUrl), the caching each kind of file needs, the requests
// passed on to serve, and a re-export that changes only what changed, small files last.

#include "E2eSupport.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

// First published tree, published with full version "1.0" in initTestCase. "turn" is a plain file
// here but a folder in revisionTwo, and data/ disappears there, so the export must cope with a
// path changing kind and with whole folders going away.
const QMap<QString, QByteArray> revisionOne = {
    { QStringLiteral("dx.exe"), "dx-one" },
    { QStringLiteral("gl.exe"), "gl-one" },
    { QStringLiteral("data/a.txt"), "alpha" },
    { QStringLiteral("data/sub/s.txt"), "sub" },
    { QStringLiteral("turn"), "a file that becomes a folder" },
};
// Second tree, published without a full version; after it the newest revision is 2, which the
// "already newest" queue row relies on. dx.exe changes while gl.exe stays byte-identical, and the
// UTF-8 name with a space checks that non-ASCII paths survive publish and export.
const QMap<QString, QByteArray> revisionTwo = {
    { QStringLiteral("dx.exe"), "dx-two, longer" },
    { QStringLiteral("gl.exe"), "gl-one" },
    { QStringLiteral("turn/inside.txt"), "inside" },
    { QString::fromUtf8("new/\xC3\xA7 a.txt"), "new" },
};
// Third tree, published only in the re-export test with full version "2.0". The changed dx.exe and
// the new more/m.txt force new objects, an archive fullclient/2.0.zip and queue/from/3.json.
const QMap<QString, QByteArray> revisionThree = {
    { QStringLiteral("dx.exe"), "dx-three" },
    { QStringLiteral("gl.exe"), "gl-one" },
    { QStringLiteral("turn/inside.txt"), "inside" },
    { QStringLiteral("more/m.txt"), "more" },
};

// Written to a key file handed to serve with --service-key-file; the service endpoint rows send it
// as apikey to get 200 and any other value to get 403.
const char serviceKey[] = "the-service-key-for-export-tests";

// Returns -1 if a client file cannot be written, otherwise the exit code of the tool's publish; an
// empty fullVersion simply leaves out --full-version.
int publishTree(const QString &repo, const QString &scratch, const QMap<QString, QByteArray> &files,
    const QString &fullVersion = QString())
{
    const QString client = scratch + QStringLiteral("/client");
    // The client folder is rebuilt for every revision, so paths only in the previous tree (such as
    // the file "turn") are not published again and cannot block a folder of the same name.
    QDir(client).removeRecursively();
    QDir().mkpath(client);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!tryWriteFile(client + QLatin1Char('/') + it.key(), it.value()))
            return -1;
    }
    QStringList arguments { QStringLiteral("publish"), QStringLiteral("--repo"), repo, QStringLiteral("--client"),
        client };
    if (!fullVersion.isEmpty())
        arguments << QStringLiteral("--full-version") << fullVersion;
    return runTool(arguments);
}

// Lower-case hex SHA-256, the form the export uses for object names objects/<first two hex
// digits>/<all 64 digits>.
QString sha256Of(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

// Every regular file under folder with its inode and modification time.
QMap<QString, QPair<quint64, qint64>> inodesOf(const QString &folder)
{
    // Inode plus modification time in nanoseconds: a file replaced by rename gets a new inode, one
    // rewritten in place a new time, so equal maps mean nothing was touched; 1.5 s becomes
    // 1500000000.
    QMap<QString, QPair<quint64, qint64>> inodes;
    const QStringList files = treeOf(folder).keys();
    for (const QString &file : files) {
        struct stat info
        {
        };
        // A file whose stat fails is left out of the map, which then differs from a snapshot that
        // had it.
        if (::stat(QFile::encodeName(folder + QLatin1Char('/') + file).constData(), &info) == 0)
            inodes.insert(
                file, { quint64(info.st_ino), qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec });
    }
    return inodes;
}

} // namespace

// Qt Test runs these slots in declared order against one repository, export, serve and nginx set
// up once in initTestCase; the rate-limit test comes last because every earlier report row spends
// part of the same burst.
class StaticExportTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void queueAnswersAreServesBytesPlusDownloadUrls_data();
    void queueAnswersAreServesBytesPlusDownloadUrls();
    void filesCarryTheirTypeAndCaching_data();
    void filesCarryTheirTypeAndCaching();
    void malformedRequestsAreRefusedAndTheDynamicOnesReachServe_data();
    void malformedRequestsAreRefusedAndTheDynamicOnesReachServe();
    void reExportWritesOnlyWhatChangedAndTheSmallFilesLast();
    void exportOnAnotherFileSystemCopies();
    void exportWaitsForAnotherExportToTheSameFolder();
    void exportRefusesWhatItCannotServe_data();
    void exportRefusesWhatItCannotServe();
    void reportsFromOneAddressAreRateLimited();

private:
    // Owns repo, export, key file and nginx folder; all are removed when the test object goes.
    QTemporaryDir m_dir;
    QString m_repo;
    // Export of m_repo at revision 2, the folder nginx serves.
    QString m_out;
    // The serve process on m_repo, reached directly for reference answers and through nginx for
    // dynamic requests.
    ServerProcess m_server;
    // Serves m_out and passes the requests it does not answer from files on to m_server.
    NginxProcess m_nginx;
};

// Publishes revisions one and two before anything starts, so serve and the export both see
// revision 2 with the 1.0 archive.
void StaticExportTest::initTestCase()
{
    if (nginxBinary().isEmpty())
        QSKIP("nginx is not installed (scripts/install-deps installs nginx-light)");
    QVERIFY(m_dir.isValid());
    m_repo = m_dir.filePath(QStringLiteral("repo"));
    m_out = m_dir.filePath(QStringLiteral("export"));
    QCOMPARE(publishTree(m_repo, m_dir.path(), revisionOne, QStringLiteral("1.0")), 0);
    QCOMPARE(publishTree(m_repo, m_dir.path(), revisionTwo), 0);

    // This port belongs to nginx but is picked before nginx starts, because serve's --public-url
    // and the export's base URL must already name it; that is why every downloadUrl begins with
    // m_nginx.baseUrl().
    const quint16 port = freePort();
    QVERIFY(port != 0);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    writeFile(m_dir.filePath(QStringLiteral("key")), serviceKey);
    QVERIFY2(m_server.start(m_repo,
                 { QStringLiteral("--service-path"), QStringLiteral("/link.php"), QStringLiteral("--service-key-file"),
                     m_dir.filePath(QStringLiteral("key")), QStringLiteral("--public-url"), base }),
        m_server.log().constData());
    QByteArray output;
    // The export is written before nginx starts, and nginx is then given that folder, serve's
    // address and the service path it must pass on.
    QVERIFY2(exportRepository(m_repo, m_out, base, &output) == 0, output.constData());
    QVERIFY2(m_nginx.start(m_dir.filePath(QStringLiteral("nginx")), m_out, port,
                 QStringLiteral("127.0.0.1:%1").arg(m_server.port()), QStringLiteral("/link.php")),
        m_nginx.errors().constData());
}

// Rows cover the baseline (-1), "01" read as revision 1, revisions 0 and 9 that were never
// published but still answer 200, either parameter order, and repair=1 taking precedence over
// from.
void StaticExportTest::queueAnswersAreServesBytesPlusDownloadUrls_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("without a revision, from the baseline") << QByteArray("/updater.php?from=-1&schema=5");
    QTest::newRow("from an older revision") << QByteArray("/updater.php?from=1&schema=5");
    QTest::newRow("with a leading zero") << QByteArray("/updater.php?from=01&schema=5");
    QTest::newRow("already newest") << QByteArray("/updater.php?from=2&schema=5");
    QTest::newRow("never published, zero") << QByteArray("/updater.php?from=0&schema=5");
    QTest::newRow("never published, newer") << QByteArray("/updater.php?from=9&schema=5");
    QTest::newRow("schema first") << QByteArray("/updater.php?schema=5&from=1");
    QTest::newRow("repair") << QByteArray("/updater.php?repair=1&schema=5");
    QTest::newRow("repair wins over from") << QByteArray("/updater.php?repair=1&from=1&schema=5");
}

// Asks serve and nginx the same query and requires equal status, type and body once downloadUrl is
// taken out, then fetches each downloadUrl through nginx and checks it names the bytes the entry
// describes.
void StaticExportTest::queueAnswersAreServesBytesPlusDownloadUrls()
{
    QFETCH(QByteArray, target);
    const HttpReply served = httpRequest(m_server.port(), "GET", target);
    const HttpReply exported = httpRequest(m_nginx.port(), "GET", target);
    QCOMPARE(served.status, 200);
    QCOMPARE(exported.status, 200);
    QCOMPARE(exported.headers.value("content-type"), served.headers.value("content-type"));
    // Queue answers change with every publish, so caches may keep them only 5 seconds and must
    // revalidate after that.
    QCOMPARE(exported.headers.value("cache-control"), QByteArray("public, max-age=5, must-revalidate"));

    // Keys come out sorted, so downloadUrl sits between crc32 and path in every entry.
    static const QRegularExpression downloadUrl(QStringLiteral("\"downloadUrl\":\"[^\"]*\","));
    QCOMPARE(QString::fromUtf8(exported.body).remove(downloadUrl).toUtf8(), served.body);

    // A missing "atualizar" yields an empty array, so for rows with nothing to download the loop
    // below checks nothing.
    const QJsonArray entries
        = QJsonDocument::fromJson(exported.body).object().value(QStringLiteral("atualizar")).toArray();
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        const QString url = entry.value(QStringLiteral("downloadUrl")).toString();
        QVERIFY2(url.startsWith(m_nginx.baseUrl() + QStringLiteral("/objects/")), qPrintable(url));
        // The request goes to nginx's port with only the path part of the URL after the base.
        const HttpReply object = httpRequest(m_nginx.port(), "GET", url.mid(m_nginx.baseUrl().size()).toUtf8());
        QCOMPARE(object.status, 200);
        const QString sha = sha256Of(object.body);
        // Content addressing: the URL must be derived from the SHA-256 of the bytes actually
        // served, not just have the right shape.
        QCOMPARE(url, m_nginx.baseUrl() + QStringLiteral("/objects/") + sha.left(2) + QLatin1Char('/') + sha);
        QCOMPARE(crcText(object.body), entry.value(QStringLiteral("crc32")).toString());
        QCOMPARE(object.body.size(), entry.value(QStringLiteral("size")).toInt());
    }
}

// Each row names a path on nginx and the path where serve gives the same bytes. Version texts
// change on publish and are short-lived; archives and objects never change under their name and
// are cached for 31536000 s, that is 365 days.
void StaticExportTest::filesCarryTheirTypeAndCaching_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("servedAt"); // the same content from quillmere-server serve
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("cacheControl");
    const QByteArray shortLived = "public, max-age=5, must-revalidate";
    const QByteArray immutable = "public, max-age=31536000, immutable";
    QTest::newRow("version") << QByteArray("/version.quillmere") << QByteArray("/version.quillmere")
                             << QByteArray("text/plain; charset=utf-8") << shortLived;
    QTest::newRow("version fallback") << QByteArray("/version.element") << QByteArray("/version.element")
                                      << QByteArray("text/plain; charset=utf-8") << shortLived;
    QTest::newRow("archive") << QByteArray("/fullclient/1.0.zip") << QByteArray("/fullclient/1.0.zip")
                             << QByteArray("application/zip") << immutable;
    const QByteArray dx = revisionTwo.value(QStringLiteral("dx.exe"));
    const QByteArray sha = sha256Of(dx).toLatin1();
    // The object is dx.exe of revision two; serve hands out the same bytes by client path with its
    // checksum as v.
    QTest::newRow("object") << "/objects/" + sha.left(2) + "/" + sha
                            << "/files/client/dx.exe?v=" + crcText(dx).toLatin1()
                            << QByteArray("application/octet-stream") << immutable;
}

// Besides type and caching, content-length must match the body received, and the body must equal
// serve's for the matching path.
void StaticExportTest::filesCarryTheirTypeAndCaching()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, servedAt);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, cacheControl);
    const HttpReply reply = httpRequest(m_nginx.port(), "GET", target);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.headers.value("content-type"), contentType);
    QCOMPARE(reply.headers.value("cache-control"), cacheControl);
    QCOMPARE(reply.headers.value("content-length"), QByteArray::number(reply.body.size()));
    const HttpReply served = httpRequest(m_server.port(), "GET", servedAt);
    QCOMPARE(served.status, 200);
    QCOMPARE(reply.body, served.body);
}

// The answer column is searched as a substring of the body, so rows whose answer is just the
// status number only require that number to appear, while the others check serve's own message.
void StaticExportTest::malformedRequestsAreRefusedAndTheDynamicOnesReachServe_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    const QByteArray none;
    QTest::newRow("no schema") << QByteArray("GET") << QByteArray("/updater.php?from=1") << none << 400
                               << QByteArray("{\"error\":\"only schema=5 is served\",\"success\":false}");
    QTest::newRow("other schema") << QByteArray("GET") << QByteArray("/updater.php?from=1&schema=4") << none << 400
                                  << QByteArray("only schema=5 is served");
    QTest::newRow("no revision") << QByteArray("GET") << QByteArray("/updater.php?schema=5") << none << 400
                                 << QByteArray("from=REVISION or repair=1 is required");
    QTest::newRow("revision not a number") << QByteArray("GET") << QByteArray("/updater.php?from=1x&schema=5") << none
                                           << 400 << QByteArray("from must be a revision number");
    QTest::newRow("revision below -1") << QByteArray("GET") << QByteArray("/updater.php?from=-2&schema=5") << none
                                       << 400 << QByteArray("from must be a revision number");
    QTest::newRow("repair not 1") << QByteArray("GET") << QByteArray("/updater.php?repair=yes&schema=5") << none << 400
                                  << QByteArray("repair must be 1");
    QTest::newRow("a temporary name") << QByteArray("GET") << QByteArray("/.version.quillmere.tmp-1") << none << 404
                                      << QByteArray("404");
    // A path climbing out of the export toward the repository database must be refused, never
    // served.
    QTest::newRow("outside the export") << QByteArray("GET") << QByteArray("/../repo/quillmere.db") << none << 400
                                        << QByteArray("400");
    QTest::newRow("anything else") << QByteArray("GET") << QByteArray("/index.html") << none << 404
                                   << QByteArray("404");
    QTest::newRow("report stored") << QByteArray("POST") << QByteArray("/report_error.php")
                                   << QByteArray("{\"stage\":\"download\"}") << 200 << QByteArray("\"success\":true");
    QTest::newRow("report not JSON") << QByteArray("POST") << QByteArray("/report_error.php") << QByteArray("stage=x")
                                     << 400 << QByteArray("JSON object");
    // 20 × 1024 = 20480 bytes of body, expected to be refused with 413.
    QTest::newRow("report larger than any launcher sends") << QByteArray("POST") << QByteArray("/report_error.php")
                                                           << QByteArray(20 * 1024, 'x') << 413 << QByteArray("413");
    QTest::newRow("report read") << QByteArray("GET") << QByteArray("/report_error.php") << none << 405
                                 << QByteArray("POSTed");
    // With the right key the answer carries linkSiteLauncher at the public URL given to serve,
    // which here is the nginx address on 127.0.0.1.
    QTest::newRow("service endpoint, right key")
        << QByteArray("POST") << QByteArray("/link.php") << QByteArray("{\"apikey\":\"") + serviceKey + "\"}" << 200
        << QByteArray("\"linkSiteLauncher\":\"http://127.0.0.1:");
    QTest::newRow("service endpoint, wrong key")
        << QByteArray("POST") << QByteArray("/link.php") << QByteArray("{\"apikey\":\"nope\"}") << 403
        << QByteArray("unknown key");
    // dx.exe of revision one while revision 2 is newest: the checksum in v must select the older
    // content, so the expected answer is "dx-one" itself.
    const QByteArray dx = revisionOne.value(QStringLiteral("dx.exe"));
    QTest::newRow("file by path and checksum")
        << QByteArray("GET") << "/files/client/dx.exe?v=" + crcText(dx).toLatin1() << none << 200 << dx;
}

// Only nginx is asked here; a row passes when the status matches and the body contains its answer.
void StaticExportTest::malformedRequestsAreRefusedAndTheDynamicOnesReachServe()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    const HttpReply reply = httpRequest(m_nginx.port(), method, target, body);
    QCOMPARE(reply.status, status);
    QVERIFY2(reply.body.contains(answer), reply.body.constData());
}

// Uses its own repository and export so the shared fixtures stay at revision 2. It exports twice
// with nothing new, publishes revision three, then exports again under strace to check which files
// were placed, in what order, and which survived.
void StaticExportTest::reExportWritesOnlyWhatChangedAndTheSmallFilesLast()
{
    QTemporaryDir dir;
    const QString repo = dir.filePath(QStringLiteral("repo"));
    const QString out = dir.filePath(QStringLiteral("export"));
    // Never fetched; the export only writes it into downloadUrls.
    const QString base = QStringLiteral("https://cdn.example.test/game");
    QCOMPARE(publishTree(repo, dir.path(), revisionOne, QStringLiteral("1.0")), 0);
    QCOMPARE(publishTree(repo, dir.path(), revisionTwo), 0);
    QByteArray output;
    QVERIFY2(exportRepository(repo, out, base, &output) == 0, output.constData());
    const auto first = inodesOf(out);

    // Nothing published since: nothing is touched, not even the mutable files.
    QVERIFY2(exportRepository(repo, out, base, &output) == 0, output.constData());
    // The export's summary must report no new and no rewritten files and unchanged mutable files.
    QVERIFY2(output.contains("(0 new)") && output.contains("(0 rewritten)") && output.contains("(unchanged)"),
        output.constData());
    QCOMPARE(inodesOf(out), first);

    QCOMPARE(publishTree(repo, dir.path(), revisionThree, QStringLiteral("2.0")), 0);
    const QString trace = dir.filePath(QStringLiteral("trace"));
    // strace follows child processes (-f), stays quiet about itself (-qq) and records only rename
    // and link calls into the trace file.
    ChildProcess strace;
    strace.setProcessChannelMode(QProcess::MergedChannels);
    // LeakSanitizer cannot work in a traced process and fails it; the other exports still check leaks.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The leak option is added only when ASAN_OPTIONS is already set, keeping the other sanitizer
    // settings.
    if (environment.contains(QStringLiteral("ASAN_OPTIONS")))
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
            environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    strace.setProcessEnvironment(environment);
    strace.start(QStringLiteral("strace"),
        { QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-e"),
            QStringLiteral("trace=rename,renameat,renameat2,link,linkat"), QStringLiteral("-o"), trace, serverBinary(),
            QStringLiteral("export"), QStringLiteral("--repo"), repo, QStringLiteral("--out"), out,
            QStringLiteral("--base-url"), base });
    // strace that cannot even start is taken to be missing, and the test is skipped rather than
    // failed.
    if (!strace.waitForStarted(10000))
        QSKIP("strace is not installed (scripts/install-deps installs it)");
    QVERIFY(strace.waitForFinished(120000));
    output = strace.readAll();
    // A run without a trace file means strace could not trace here; its own output becomes the
    // skip reason.
    if (!QFileInfo::exists(trace))
        QSKIP(qPrintable(QStringLiteral("strace cannot trace here: %1").arg(QString::fromLocal8Bit(output))));
    QVERIFY2(strace.exitCode() == 0, output.constData());

    // Every file arrives by a rename from a dot name beside it, in three phases: immutable files,
    // then queues, then version texts.
    static const QRegularExpression renameCall(
        QStringLiteral("rename(?:at2?)?\\((?:AT_FDCWD, )?\"([^\"]+)\", (?:AT_FDCWD, )?\"([^\"]+)\""));
    // The pattern takes rename, renameat and renameat2 with optional AT_FDCWD; link calls do not
    // match and are skipped. Example: rename("/t/export/queue/from/.3.json.tmp-1",
    // "/t/export/queue/from/3.json") captures both paths.
    QStringList placed;
    // Highest phase seen so far: 0 immutable files, 1 queues, 2 version texts; a rename of a lower
    // phase after a higher one fails the test.
    int phase = 0;
    const QString prefix = QDir(out).absolutePath() + QLatin1Char('/');
    for (const QByteArray &line : readFile(trace).split('\n')) {
        const QRegularExpressionMatch call = renameCall.match(QString::fromUtf8(line));
        if (!call.hasMatch())
            continue;
        const QString from = call.captured(1);
        const QString to = call.captured(2);
        QVERIFY2(to.startsWith(prefix), qPrintable(to));
        const QFileInfo target(to);
        // The temporary must sit in the destination's own folder as "." + name + ".tmp-…", so the
        // rename stays within one directory and the file appears under its name only when whole.
        QVERIFY2(
            from.startsWith(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".tmp-")),
            qPrintable(from));
        const QString relative = to.mid(prefix.size());
        // Examples: "queue/from/3.json" is 1, "version.quillmere" is 2, "objects/ab/…" and
        // "fullclient/2.0.zip" are 0.
        const int now = relative.startsWith(QLatin1String("queue/")) ? 1
            : relative.startsWith(QLatin1String("version."))         ? 2
                                                                     : 0;
        QVERIFY2(now >= phase, qPrintable(QStringLiteral("%1 after a file of a later phase").arg(relative)));
        phase = now;
        placed << relative;
    }
    // Revision three must have placed its archive, its queue from revision 3, the version text and
    // the new dx.exe object.
    QVERIFY2(placed.contains(QStringLiteral("fullclient/2.0.zip")), qPrintable(placed.join(QLatin1Char('\n'))));
    QVERIFY2(placed.contains(QStringLiteral("queue/from/3.json")), qPrintable(placed.join(QLatin1Char('\n'))));
    QVERIFY2(placed.contains(QStringLiteral("version.quillmere")), qPrintable(placed.join(QLatin1Char('\n'))));
    const QString dxThree = sha256Of(revisionThree.value(QStringLiteral("dx.exe")));
    QVERIFY(placed.contains(QStringLiteral("objects/") + dxThree.left(2) + QLatin1Char('/') + dxThree));

    // Immutable files already there were left alone; old objects stay for launchers with old queues.
    const auto second = inodesOf(out);
    // A file that was removed would read back as the default pair (0, 0) and fail too, so this
    // also checks that old objects were not deleted.
    for (auto it = first.cbegin(); it != first.cend(); ++it) {
        if (it.key().startsWith(QLatin1String("objects/")) || it.key().startsWith(QLatin1String("fullclient/")))
            QVERIFY2(second.value(it.key()) == it.value(), qPrintable(it.key()));
    }
    QCOMPARE(readFile(out + QStringLiteral("/version.quillmere")), QByteArray("2.0"));
    // The baseline queue must now describe version 2.0 at revision 3.
    const QJsonObject baseline
        = QJsonDocument::fromJson(readFile(out + QStringLiteral("/queue/from/-1.json"))).object();
    QCOMPARE(baseline.value(QStringLiteral("baselineVersion")).toString(), QStringLiteral("2.0"));
    QCOMPARE(baseline.value(QStringLiteral("revision")).toInt(), 3);
    QCOMPARE(
        readFile(out + QStringLiteral("/fullclient/2.0.zip")), readFile(repo + QStringLiteral("/fullclient/2.0.zip")));
    // No dot temporary may remain, whether at the top level or inside any folder.
    for (const QString &file : second.keys())
        QVERIFY2(!file.startsWith(QLatin1Char('.')) && !file.contains(QStringLiteral("/.")), qPrintable(file));
}

// Hard links cannot cross file systems, so the export onto /dev/shm must copy every file. The test
// requires the summary to report zero hard links, the same tree as m_out, and a link count of 1 on
// each file.
void StaticExportTest::exportOnAnotherFileSystemCopies()
{
    // /dev/shm is a tmpfs of its own where there is one: no hard link can reach it.
    QTemporaryDir other(QStringLiteral("/dev/shm/quillmere-export-XXXXXX"));
    struct stat repoInfo
    {
    }, otherInfo {};
    // Skipped when the folder cannot be made or lies on the repository's device, where links would
    // still work.
    if (!other.isValid() || ::stat(QFile::encodeName(m_repo).constData(), &repoInfo) != 0
        || ::stat(QFile::encodeName(other.path()).constData(), &otherInfo) != 0 || repoInfo.st_dev == otherInfo.st_dev)
        QSKIP("no other file system at /dev/shm to export onto");
    const QString out = other.filePath(QStringLiteral("export"));
    QByteArray output;
    QVERIFY2(exportRepository(m_repo, out, m_nginx.baseUrl(), &output) == 0, output.constData());
    QVERIFY2(output.contains(" 0 hard link(s)"), output.constData());
    const QMap<QString, QByteArray> copied = treeOf(out);
    // The same base URL as m_out was used, so even queue bodies with downloadUrls must match byte
    // for byte.
    QCOMPARE(copied, treeOf(m_out));
    for (const QString &file : copied.keys()) {
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(out + QLatin1Char('/') + file).constData(), &info), 0);
        // A link count of 1 means no other name, such as a file in the repository, shares the
        // inode.
        QCOMPARE(quint64(info.st_nlink), quint64(1));
    }
}

// While the folder's exclusive lock is held, the second export must announce that it waits and
// write nothing; after the lock is released it must finish with 0 and place version.quillmere.
void StaticExportTest::exportWaitsForAnotherExportToTheSameFolder()
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("export"));
    QVERIFY(QDir().mkpath(out));
    // This test stands in for the export already running: it holds the folder's lock.
    const int held = ::open(QFile::encodeName(out).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX), 0);
    ChildProcess second;
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(serverBinary(),
        { QStringLiteral("export"), QStringLiteral("--repo"), m_repo, QStringLiteral("--out"), out,
            QStringLiteral("--base-url"), QStringLiteral("https://cdn.example.test/game") });
    QByteArray output;
    // Output is gathered across polls, because the message may arrive in several reads within the
    // 60 s.
    QTRY_VERIFY_WITH_TIMEOUT((output += second.readAll()).contains("waiting for another export"), 60000);
    // Hidden is included, so a dot temporary written while waiting would also fail the check.
    QVERIFY2(QDir(out).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), output.constData());
    ::close(held);
    QVERIFY(second.waitForFinished(120000));
    output += second.readAll();
    QVERIFY2(second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0, output.constData());
    QVERIFY(QFileInfo::exists(out + QStringLiteral("/version.quillmere")));
}

// Argument errors must exit with 2 and repository errors with 1. The name "repo" means the shared
// m_repo; other names are paths in the row's own folder, and "nowhere" is never created.
void StaticExportTest::exportRefusesWhatItCannotServe_data()
{
    QTest::addColumn<QString>("repo");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("complaint");
    const QString url = QStringLiteral("https://cdn.example.test");
    QTest::newRow("no base address") << QStringLiteral("repo") << QStringLiteral("out") << QString() << 2
                                     << QByteArray("needs --repo DIR, --out DIR and --base-url URL");
    QTest::newRow("not HTTP") << QStringLiteral("repo") << QStringLiteral("out")
                              << QStringLiteral("ftp://cdn.example.test") << 2 << QByteArray("--base-url must be");
    QTest::newRow("relative") << QStringLiteral("repo") << QStringLiteral("out")
                              << QStringLiteral("cdn.example.test/game") << 2 << QByteArray("--base-url must be");
    QTest::newRow("with a query") << QStringLiteral("repo") << QStringLiteral("out")
                                  << QStringLiteral("https://cdn.example.test/?a=1") << 2
                                  << QByteArray("--base-url must be");
    QTest::newRow("into the repository") << QStringLiteral("repo") << QStringLiteral("repo") << url << 2
                                         << QByteArray("another folder than the repository");
    QTest::newRow("no repository") << QStringLiteral("nowhere") << QStringLiteral("out") << url << 1
                                   << QByteArray("is not a repository");
    QTest::newRow("nothing published") << QStringLiteral("empty") << QStringLiteral("out") << url << 1
                                       << QByteArray("nothing is published yet");
}

void StaticExportTest::exportRefusesWhatItCannotServe()
{
    QFETCH(QString, repo);
    QFETCH(QString, out);
    QFETCH(QString, baseUrl);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, complaint);
    // A fresh folder for each row, so one row's output cannot satisfy another's check.
    QTemporaryDir dir;
    // A failed publish of an empty client leaves a repository with nothing in it.
    QDir().mkpath(dir.filePath(QStringLiteral("nothing")));
    // The exit code is not checked: this publish is expected to fail, and only the "empty"
    // repository it leaves matters.
    runTool({ QStringLiteral("publish"), QStringLiteral("--repo"), dir.filePath(QStringLiteral("empty")),
        QStringLiteral("--client"), dir.filePath(QStringLiteral("nothing")) });
    const QString repoPath = repo == QLatin1String("repo") ? m_repo : dir.filePath(repo);
    const QString outPath = out == QLatin1String("repo") ? m_repo : dir.filePath(out);
    QStringList arguments { QStringLiteral("export"), QStringLiteral("--repo"), repoPath, QStringLiteral("--out"),
        outPath };
    if (!baseUrl.isEmpty())
        arguments << QStringLiteral("--base-url") << baseUrl;
    QByteArray output;
    QCOMPARE(runTool(arguments, &output), exitCode);
    QVERIFY2(output.contains(complaint), output.constData());
    // No refused export may create its output folder.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("out"))));
}

void StaticExportTest::reportsFromOneAddressAreRateLimited()
{
    // A burst of 20 beyond the steady rate passes, what follows at once is refused (earlier tests
    // used a few of the burst already).
    QList<int> statuses;
    // 30 reports in a row from the one local address, far faster than the steady rate.
    for (int i = 0; i < 30; ++i)
        statuses << httpRequest(m_nginx.port(), "POST", "/report_error.php", "{\"stage\":\"burst\"}").status;
    const int refused = int(statuses.count(429));
    // Every answer must be 200 or 429; the message shows how many passed.
    QVERIFY2(statuses.count(200) + refused == statuses.size(), qPrintable(QString::number(statuses.count(200))));
    // The range allows for the burst already spent by earlier rows.
    QVERIFY2(refused >= 5 && refused <= 15, qPrintable(QString::number(refused)));
    // Refusals only once the burst is spent.
    QCOMPARE(statuses.indexOf(429), statuses.size() - refused);
}

// Runs the slots in declared order without a GUI application.
QTEST_GUILESS_MAIN(StaticExportTest)
#include "tst_staticExport.moc"
