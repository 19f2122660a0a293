/*
 * Exercises writeLogLine, which appends to launcher.log in the current working directory. init
 * moves each test into a fresh temporary directory and cleanup moves back and deletes it, so no
 * log carries over between tests. Each test reads the file back through logContent and checks the
 * bracketed stamp, the text after it, the order of appended lines, and that a log which cannot be
 * written is left alone without an error.
 */
#include "service/LauncherLog.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

class LauncherLogTest : public QObject
{
    Q_OBJECT

private:
    QString m_startDirectory;
    QTemporaryDir *m_workDirectory = nullptr;

    // The sentinel "<missing>" shows up in a failed comparison when the log could not be opened,
    // which tells that apart from an empty file.
    static QByteArray logContent()
    {
        QFile file(QStringLiteral("launcher.log"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

private slots:
    // Kept once so cleanup can step out of each temporary directory before deleting it.
    void initTestCase() { m_startDirectory = QDir::currentPath(); }

    // The log goes to the working directory, so every test gets a fresh one.
    void init()
    {
        m_workDirectory = new QTemporaryDir;
        QVERIFY(m_workDirectory->isValid());
        QVERIFY(QDir::setCurrent(m_workDirectory->path()));
    }

    void cleanup()
    {
        QDir::setCurrent(m_startDirectory);
        delete m_workDirectory;
        m_workDirectory = nullptr;
    }

    void writesStampedLine_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("afterStamp");
        QTest::newRow("marker") << QStringLiteral("PROCESSO ENCERRADO: dx.exe PID=4312")
                                << QByteArray("PROCESSO ENCERRADO: dx.exe PID=4312\n");
        // A null message still produces the stamp followed by only the line feed.
        QTest::newRow("empty message") << QString() << QByteArray("\n");
        QTest::newRow("kept as is") << QStringLiteral("  ERRO: padded  ") << QByteArray("  ERRO: padded  \n");
        QTest::newRow("Portuguese letters in UTF-8") << QStringLiteral("ATUALIZAÇÃO concluída")
                                                     << QByteArray("ATUALIZA\xC3\x87\xC3\x83O conclu\xC3\xAD"
                                                                   "da\n");
    }

    void writesStampedLine()
    {
        QFETCH(QString, message);
        QFETCH(QByteArray, afterStamp);
        writeLogLine(message);
        const QByteArray content = logContent();
        // The stamp is day/month/year and 24-hour time in brackets plus one space, anchored at the
        // file start. Reading the bytes as Latin-1 keeps one character per byte, so capturedLength
        // is also the byte offset used by mid below, even when the message holds UTF-8.
        const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\] "));
        const QRegularExpressionMatch match = stamp.match(QString::fromLatin1(content));
        QVERIFY2(match.hasMatch(), content.constData());
        QCOMPARE(content.mid(match.capturedLength()), afterStamp);
    }

    void stampIsLocalTimeOfTheCall()
    {
        const QDateTime before = QDateTime::currentDateTime();
        writeLogLine(QStringLiteral("x"));
        const QDateTime after = QDateTime::currentDateTime();
        const QByteArray content = logContent();
        // The 19 characters inside the brackets are 10 for the date, 1 space and 8 for the time.
        const QDateTime stamped
            = QDateTime::fromString(QString::fromLatin1(content.mid(1, 19)), QStringLiteral("dd/MM/yyyy HH:mm:ss"));
        QVERIFY2(stamped.isValid(), content.constData());
        // The stamp has whole seconds, so the lower bound drops the start time's milliseconds;
        // otherwise a call at 12.400 s stamped as 12 s would look earlier than the call.
        QVERIFY(stamped >= before.addMSecs(-before.time().msec()));
        QVERIFY(stamped <= after);
    }

    void appendsInOrderToExistingLog()
    {
        QFile existing(QStringLiteral("launcher.log"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("earlier line\n");
        existing.close();
        writeLogLine(QStringLiteral("first"));
        // An embedded line feed is written as is, so the second half lands on its own unstamped
        // line: one earlier line plus three calls give five lines.
        writeLogLine(QStringLiteral("second\nwithout stamp"));
        writeLogLine(QStringLiteral("third"));
        const QList<QByteArray> lines = logContent().split('\n');
        QCOMPARE(lines.size(), 6); // five lines and the empty rest after the last line feed
        QCOMPARE(lines[0], QByteArray("earlier line"));
        QVERIFY(lines[1].endsWith("] first"));
        QVERIFY(lines[2].endsWith("] second"));
        QCOMPARE(lines[3], QByteArray("without stamp"));
        QVERIFY(lines[4].endsWith("] third"));
        QCOMPARE(lines[5], QByteArray());
    }

    void unwritableLogIsSilentlySkipped()
    {
        // A folder by that name cannot be opened as a file, whoever runs the test.
        QVERIFY(QDir().mkdir(QStringLiteral("launcher.log")));
        writeLogLine(QStringLiteral("lost"));
        QVERIFY(QFileInfo(QStringLiteral("launcher.log")).isDir());
    }

    void readOnlyLogStaysUnchanged()
    {
        // For effective user id 0 the permission bits do not stop the write, so the
        // unchanged-content check could not hold.
        if (::geteuid() == 0)
            QSKIP("root writes read-only files anyway");
        QFile existing(QStringLiteral("launcher.log"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("kept\n");
        existing.close();
        QVERIFY(existing.setPermissions(QFileDevice::ReadOwner));
        writeLogLine(QStringLiteral("lost"));
        QCOMPARE(logContent(), QByteArray("kept\n"));
        // Gives the owner write access back once the check is done.
        existing.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
};

QTEST_GUILESS_MAIN(LauncherLogTest)
#include "tst_launcherlog.moc"
