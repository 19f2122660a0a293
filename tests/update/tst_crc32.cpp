/*
 * Checks the CRC-32 helpers: fileCrc32 turns a file into eight upper-case hex digits, Crc32
 * accumulates bytes added in pieces, crc32Of takes one buffer, and crc32Matches compares a number
 * with published text. init makes a fresh temporary folder for each test function and data row,
 * and cleanup drops it. computesStandardCrc writes each row's bytes to a file there and requires
 * the file, piecewise and one-shot results to agree. An unreadable path gives an empty string, and
 * so does a thread that has already requested its own interruption.
 */
#include "TestTree.h"
#include "update/Crc32.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// The fixed seed 7 makes the bytes identical on every run, so the several_blocks row is
// reproducible; bounded(256) yields 0 to 255, and each value is cast to a char.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(7);
    for (char &byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

} // namespace

class Crc32Test : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void computesStandardCrc_data();
    void computesStandardCrc();
    void crcOfUnreadableFileIsEmpty();
    void crcGivesUpWhenThreadIsInterrupted();
    void matchesPublishedText_data();
    void matchesPublishedText();

private:
    // Held by pointer so init can create a new folder for each test and cleanup can delete it
    // together with the files written there.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void Crc32Test::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void Crc32Test::cleanup()
{
    m_dir.reset();
}

void Crc32Test::computesStandardCrc_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("crc");

    // CBF43926 is the well-known CRC-32 check value for the ASCII digits 1 to 9.
    QTest::newRow("check_value") << QByteArray("123456789") << QStringLiteral("CBF43926");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("00000000");
    // A result whose top byte is zero must still print as eight digits, padded with leading zeros.
    QTest::newRow("leading_zeros") << QByteArray("62") << QStringLiteral("0012D20A");
    // 3 MiB plus 17 bytes gives several megabytes with an uneven tail; the expected text comes
    // from referenceCrc rather than a literal.
    const QByteArray large = randomBytes(3 * 1048576 + 17);
    QTest::newRow("several_blocks") << large << referenceCrc(large);
}

void Crc32Test::computesStandardCrc()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, crc);

    const QString path = m_dir->filePath(QStringLiteral("file.bin"));
    writeFile(path, content);
    QCOMPARE(fileCrc32(path), crc);
    // The same bytes in memory, in uneven pieces, give the same number.
    Crc32 running;
    // Pieces of 1000003 bytes: the 3145745-byte row becomes three full pieces and a 145736-byte
    // tail, shorter rows go in one add call, and the empty row makes no call.
    for (int at = 0; at < content.size(); at += 1000003)
        running.add(content.constData() + at, qMin(1000003, content.size() - at));
    QCOMPARE(crc32Text(running.value()), crc);
    // The one-shot crc32Of over the whole buffer must equal the running value.
    QCOMPARE(crc32Of(content.constData(), content.size()), running.value());
}

void Crc32Test::crcOfUnreadableFileIsEmpty()
{
    QCOMPARE(fileCrc32(m_dir->filePath(QStringLiteral("missing"))), QString());
    // A directory exists but cannot be read as a file, so it must give an empty string just as a
    // missing path does.
    QCOMPARE(fileCrc32(m_dir->path()), QString());
}

void Crc32Test::crcGivesUpWhenThreadIsInterrupted()
{
    const QString path = m_dir->filePath(QStringLiteral("large.bin"));
    writeFile(path, randomBytes(2 * 1048576));

    QString interrupted = QStringLiteral("not run");
    // The thread flags itself before it calls fileCrc32, so the interruption is already requested
    // when the checksum starts and nothing depends on timing; interrupted is captured by reference
    // and is read only after wait returns.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QThread::currentThread()->requestInterruption();
        interrupted = fileCrc32(path);
    }));
    thread->start();
    // A 30-second bound makes a hang fail the test instead of blocking it.
    QVERIFY(thread->wait(30000));
    QCOMPARE(interrupted, QString());
    // The calling thread itself was never interrupted.
    QCOMPARE(fileCrc32(path), referenceCrc(readFile(path)));
}

void Crc32Test::matchesPublishedText_data()
{
    QTest::addColumn<quint32>("crc");
    QTest::addColumn<QString>("published");
    QTest::addColumn<bool>("matches");

    QTest::newRow("upper_case") << 0xCBF43926u << QStringLiteral("CBF43926") << true;
    // The case of the hex digits does not matter.
    QTest::newRow("lower_case") << 0xCBF43926u << QStringLiteral("cbf43926") << true;
    QTest::newRow("leading_zeros") << 0x0012D20Au << QStringLiteral("0012D20A") << true;
    QTest::newRow("zero") << 0u << QStringLiteral("00000000") << true;
    QTest::newRow("other_number") << 0xCBF43926u << QStringLiteral("CBF43927") << false;
    // Only exactly eight hex digits can match: shorter, longer, prefixed, blank-padded or signed
    // text is refused even when it denotes the same number.
    QTest::newRow("seven_digits") << 0x0012D20Au << QStringLiteral("012D20A") << false;
    QTest::newRow("nine_digits") << 0x0012D20Au << QStringLiteral("00012D20A") << false;
    QTest::newRow("hex_prefix") << 0x0012D20Au << QStringLiteral("0x12D20A") << false;
    QTest::newRow("blank_inside") << 0x0012D20Au << QStringLiteral(" 012D20A") << false;
    QTest::newRow("sign") << 0x0012D20Au << QStringLiteral("+012D20A") << false;
    QTest::newRow("not_hex") << 0u << QStringLiteral("0000000G") << false;
    // Empty published text never matches, not even against zero.
    QTest::newRow("empty") << 0u << QString() << false;
}

void Crc32Test::matchesPublishedText()
{
    QFETCH(quint32, crc);
    QFETCH(QString, published);
    QFETCH(bool, matches);

    QCOMPARE(crc32Matches(crc, published), matches);
}

QTEST_GUILESS_MAIN(Crc32Test)
#include "tst_crc32.moc"
