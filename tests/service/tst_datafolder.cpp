/*
 * Checks the data-folder helpers: where the data folder, the revision file and the client paths
 * lie, and how the revision and client version files are parsed. In init, each test points the
 * folder at a fresh temporary directory through setDataFolderPathForTesting, and cleanup clears
 * that override so the default location comes back. Files are written through writeFile and then
 * read back with readLocalRevision or readLocalVersion, so every data row depends on init having
 * deleted what an earlier row wrote.
 */
#include "service/DataFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class DataFolderTest : public QObject
{
    Q_OBJECT

private:
    // One temporary directory serves every test function and row; it lives as long as the test
    // object, so a file survives into the next row unless init removes it.
    QTemporaryDir m_data;

    // Creates missing parent folders first, so a path such as client/version works on a fresh
    // directory; returns true only when the file opened and every byte was written.
    bool writeFile(const QString &relativePath, const QByteArray &content)
    {
        const QString path = m_data.filePath(relativePath);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }

private slots:
    // Runs before every test function and every data row, so a missing-file check never sees
    // content left by a previous row.
    void init()
    {
        QVERIFY(m_data.isValid());
        setDataFolderPathForTesting(m_data.path());
        QFile::remove(m_data.filePath(QStringLiteral(".quillmere_revision")));
        QFile::remove(m_data.filePath(QStringLiteral("client/version")));
    }

    // An empty path clears the override, so whatever runs next gets the default location again.
    void cleanup() { setDataFolderPathForTesting(QString()); }

    void dataFolderIsBesideExecutableFolder()
    {
        // Undoes the override that init set, so the default location is the one computed below.
        setDataFolderPathForTesting(QString());
        QDir root(QCoreApplication::applicationDirPath());
        QVERIFY(root.cdUp());
        // The default is the parent of the executable's folder plus /data: an executable in
        // /opt/app/bin gives /opt/app/data.
        QCOMPARE(dataFolderPath(), root.absolutePath() + QStringLiteral("/data"));
        // No trailing slash, so the paths derived from it join with exactly one separator.
        QVERIFY(!dataFolderPath().endsWith(QLatin1Char('/')));
        QCOMPARE(revisionFilePath(), dataFolderPath() + QStringLiteral("/.quillmere_revision"));
    }

    void seamMovesEveryPath()
    {
        QCOMPARE(dataFolderPath(), m_data.path());
        QCOMPARE(revisionFilePath(), m_data.path() + QStringLiteral("/.quillmere_revision"));
        // The client folder path is the only one that ends in a slash; clientFilePath builds on it
        // without doubling the separator.
        QCOMPARE(clientFolderPath(), m_data.path() + QStringLiteral("/client/"));
        QCOMPARE(clientFilePath(QStringLiteral("gl.exe")), m_data.path() + QStringLiteral("/client/gl.exe"));
        QCOMPARE(localVersionFilePath(), m_data.path() + QStringLiteral("/client/version"));
    }

    void namesTheLegacyStateFiles()
    {
        const QString data = m_data.path();
        QCOMPARE(legacyStateFilePaths(),
            QStringList({ data + QStringLiteral("/.quillmere_manifest.json"),
                data + QStringLiteral("/.quillmere_manifest.hash"), data + QStringLiteral("/.crc_cache.json") }));
    }

    // The full installation renames these inside the data folder; the archive lies in the working directory.
    void namesTheInstallationFoldersAndArchive()
    {
        QCOMPARE(clientFolderName(), QStringLiteral("client"));
        QCOMPARE(newClientFolderName(), QStringLiteral(".client_full_new"));
        QCOMPARE(clientBackupFolderName(), QStringLiteral(".client_full_backup"));
        QCOMPARE(clientArchiveName(), QStringLiteral("client.zip"));
    }

    // Only an unsigned decimal that fits in qint64 is accepted; surrounding whitespace is allowed
    // and reading stops at the first NUL. Every other content gives -1.
    void readsRevision_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("plain") << QByteArray("42") << qint64(42);
        QTest::newRow("zero") << QByteArray("0") << qint64(0);
        QTest::newRow("blanks and line break") << QByteArray(" \t1234 \r\n") << qint64(1234);
        // This is the largest qint64. The "one past largest" row below must give -1 instead of
        // wrapping round.
        QTest::newRow("largest") << QByteArray("9223372036854775807") << qint64(9223372036854775807LL);
        QTest::newRow("beyond 32 bits") << QByteArray("4294967296") << qint64(4294967296LL);
        // The explicit length 10 keeps the NUL and the bytes after it in the array; reading stops
        // at the NUL, which gives 77.
        QTest::newRow("up to NUL") << QByteArray("77\0garbage", 10) << qint64(77);
        QTest::newRow("negative") << QByteArray("-5") << qint64(-1);
        QTest::newRow("trailing letters") << QByteArray("12abc") << qint64(-1);
        QTest::newRow("empty") << QByteArray() << qint64(-1);
        QTest::newRow("blank") << QByteArray(" \n") << qint64(-1);
        QTest::newRow("25 digits") << QByteArray("1234567890123456789012345") << qint64(-1);
        QTest::newRow("one past largest") << QByteArray("9223372036854775808") << qint64(-1);
        QTest::newRow("inner space") << QByteArray("1 2") << qint64(-1);
        QTest::newRow("hexadecimal") << QByteArray("0x10") << qint64(-1);
        QTest::newRow("decimal point") << QByteArray("3.0") << qint64(-1);
        // A NUL before any digit leaves nothing to read, so the 5 after it never counts.
        QTest::newRow("NUL first") << QByteArray("\0"
                                                 "5",
            2) << qint64(-1);
    }

    void readsRevision()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint64, expected);
        QVERIFY(writeFile(QStringLiteral(".quillmere_revision"), content));
        QCOMPARE(readLocalRevision(), expected);
    }

    void missingOrUnreadableRevisionIsMinusOne()
    {
        // Init deleted the file, so this is the missing-file case.
        QCOMPARE(readLocalRevision(), qint64(-1));
        QVERIFY(QDir().mkpath(revisionFilePath())); // a folder by that name
        // A folder cannot be read as a file, so the result is again -1. Removing the folder
        // afterwards lets later tests write the file at that path.
        QCOMPARE(readLocalRevision(), qint64(-1));
        QVERIFY(QDir().rmdir(revisionFilePath()));
    }

    // Surrounding whitespace is trimmed, reading stops at the first NUL, the bytes are decoded as
    // UTF-8, and empty content gives a null QString.
    void readsVersion_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QByteArray("1.0.7") << QStringLiteral("1.0.7");
        QTest::newRow("hand written") << QByteArray("  1.0.7\r\n") << QStringLiteral("1.0.7");
        QTest::newRow("up to NUL") << QByteArray("2.1\0old", 7) << QStringLiteral("2.1");
        QTest::newRow("UTF-8") << QByteArray("vers\xC3\xA3o 3") << QString::fromUtf8("vers\xC3\xA3o 3");
        QTest::newRow("empty") << QByteArray() << QString();
    }

    void readsVersion()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        QVERIFY(writeFile(QStringLiteral("client/version"), content));
        QCOMPARE(readLocalVersion(), expected);
    }

    // Init deleted client/version, so the reader finds no file and returns an empty string.
    void missingVersionIsEmpty() { QCOMPARE(readLocalVersion(), QString()); }
};

QTEST_GUILESS_MAIN(DataFolderTest)
#include "tst_datafolder.moc"
