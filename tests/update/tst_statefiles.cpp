/*
 * Tests the small state files of the updater. The local revision is written as a bare decimal
 * through an atomic replace, a negative revision is refused, missing folders are created, and a
 * replace that cannot happen leaves the old content. Each test points the data folder at a fresh
 * temporary directory through setDataFolderPathForTesting, and cleanup clears it again.
 */
#include "TestTree.h"
#include "update/StateFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class StateFilesTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void savesRevisionAsBareDecimal_data();
    void savesRevisionAsBareDecimal();
    void refusesNegativeRevisionLeavingFileAlone();
    void createsMissingDataFolder();
    void keepsOldContentWhenTargetCannotBeReplaced();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_data;
};

void StateFilesTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_data = m_dir->filePath(QStringLiteral("data"));
    setDataFolderPathForTesting(m_data);
}

void StateFilesTest::cleanup()
{
    setDataFolderPathForTesting(QString());
    m_dir.reset();
}

// Zero, a small value and one past 32 bits, to show the whole qint64 range is written and read
// back as plain digits.
void StateFilesTest::savesRevisionAsBareDecimal_data()
{
    QTest::addColumn<qint64>("revision");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("zero") << qint64(0) << QByteArray("0");
    QTest::newRow("small") << qint64(42) << QByteArray("42");
    QTest::newRow("beyond_32_bits") << qint64(9876543210123) << QByteArray("9876543210123");
}

void StateFilesTest::savesRevisionAsBareDecimal()
{
    QFETCH(qint64, revision);
    QFETCH(QByteArray, content);

    QDir().mkpath(m_data);
    QFile old(revisionFilePath());
    QVERIFY(old.open(QIODevice::WriteOnly));
    // The old content is longer than any new value, so a leftover tail would show if the save did
    // not replace the whole file.
    old.write("123456789012345678 and more");
    old.close();

    QVERIFY(saveLocalRevision(revision));
    QCOMPARE(readFile(m_data + QStringLiteral("/.quillmere_revision")), content);
    // Reading back yields the same qint64, including the value past 32 bits.
    QCOMPARE(readLocalRevision(), revision);
    // Nothing but the target is left in the folder.
    QCOMPARE(QDir(m_data).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral(".quillmere_revision") });
}

void StateFilesTest::refusesNegativeRevisionLeavingFileAlone()
{
    // A valid value is saved first, so the refusal can be seen to leave it in place.
    QVERIFY(saveLocalRevision(7));
    QVERIFY(!saveLocalRevision(-1));
    QCOMPARE(readFile(revisionFilePath()), QByteArray("7"));
}

void StateFilesTest::createsMissingDataFolder()
{
    QVERIFY(!QFileInfo::exists(m_data));
    // The data folder does not exist yet; saving creates it.
    QVERIFY(saveLocalRevision(3));
    QCOMPARE(readFile(revisionFilePath()), QByteArray("3"));

    const QString nested = m_dir->filePath(QStringLiteral("a/b/c.txt"));
    // Two folder levels are missing here, and the non-ASCII text must come back as its UTF-8
    // bytes.
    QVERIFY(writeTextFileAtomically(nested, QStringLiteral("ção")));
    QCOMPARE(readFile(nested), QStringLiteral("ção").toUtf8());
}

void StateFilesTest::keepsOldContentWhenTargetCannotBeReplaced()
{
    // A non-empty folder under the target's name: the commit cannot replace it.
    QVERIFY(QDir().mkpath(revisionFilePath() + QStringLiteral("/inside")));
    QVERIFY(!saveLocalRevision(5));
    QVERIFY(QFileInfo(revisionFilePath() + QStringLiteral("/inside")).isDir());

    // A parent that is a plain file: nothing can be opened below it.
    const QString blocker = m_dir->filePath(QStringLiteral("plain"));
    QVERIFY(writeTextFileAtomically(blocker, QStringLiteral("x")));
    // A path below a plain file cannot be written, and the file itself keeps its content.
    QVERIFY(!writeTextFileAtomically(blocker + QStringLiteral("/child.txt"), QStringLiteral("y")));
    QCOMPARE(readFile(blocker), QByteArray("x"));
}

QTEST_GUILESS_MAIN(StateFilesTest)
#include "tst_statefiles.moc"
