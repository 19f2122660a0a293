/*
 * Checks archive extraction against archives built on the fly. Each case writes entries to
 * client.zip in a fresh temporary folder and runs extractArchive into a target folder under it. It
 * then compares the boolean answer and what the target holds with the expected files. The data
 * rows cover dropping one common top folder, names that would leave the target or that Windows
 * cannot hold, and damaged entries or entries whose declared size is too small. They also cover
 * input that is no archive, what a failure or an interruption leaves behind, and whether the file
 * and memory entry points agree.
 */
#include "ArchiveFixtures.h"
#include "TestTree.h"
#include "update/ZipExtraction.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

class ZipExtractionTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls init before and cleanup after every test function, once per data row, so each
    // row starts in a new empty folder.
    void init();
    void cleanup();

    // Each slot ending in _data declares columns and adds rows; QtTest runs the slot of the same
    // name once per row, where QFETCH reads that row's values.
    void extractsEntries_data();
    void extractsEntries();
    void rejectsEntryLeavingTarget_data();
    void rejectsEntryLeavingTarget();
    void failsOnDamagedEntry_data();
    void failsOnDamagedEntry();
    void failsOnFileThatIsNotAnArchive();
    void refusesNamesWindowsCannotHoldWritingNothing_data();
    void refusesNamesWindowsCannotHoldWritingNothing();
    void stopsEntryInflatingPastDeclaredSize();
    void failingEntryLeavesOnlyEarlierEntries_data();
    void failingEntryLeavesOnlyEarlierEntries();
    void interruptionLeavesCompleteEarlierEntries();

    void memoryEntryPointGivesSameResult_data();
    void memoryEntryPointGivesSameResult();

private:
    void writeArchive(const Entries &entries);

    // Held by pointer so cleanup can destroy it, and with it every archive and target a row wrote,
    // before init makes the next one.
    std::unique_ptr<QTemporaryDir> m_root;
    // The path of client.zip inside m_root, set by init; every case that needs an archive file
    // writes it here.
    QString m_archive;
};

void ZipExtractionTest::init()
{
    // QTemporaryDir creates a uniquely named folder and deletes it with its contents when
    // destroyed.
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_archive = m_root->filePath(QStringLiteral("client.zip"));
}

void ZipExtractionTest::cleanup()
{
    m_root.reset();
}

// On failure QVERIFY2 records the builder's error text and returns from this helper only, so the
// calling test still goes on.
void ZipExtractionTest::writeArchive(const Entries &entries)
{
    QString error;
    QVERIFY2(builderFor(entries).write(m_archive, &error), qPrintable(error));
}

void ZipExtractionTest::extractsEntries_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<FileMap>("expected");
    // What a volume that ignores case (exFAT, NTFS on Windows) holds instead, where that differs.
    QTest::addColumn<FileMap>("expectedIgnoringCase");

    // Every entry lies under Client/, so that single root is left out and dx.exe lands straight in
    // the target.
    QTest::newRow("common_root_dropped") << Entries { { "Client/", {} }, { "Client/dx.exe", "dx" },
        { "Client/data/", {} }, { "Client/data/a.txt", "a" } }
                                         << FileMap { { "dx.exe", "dx" }, { "data/a.txt", "a" } } << FileMap();
    QTest::newRow("top_level_as_is") << Entries { { "dx.exe", "dx" }, { "data/a.txt", "a" } }
                                     << FileMap { { "dx.exe", "dx" }, { "data/a.txt", "a" } } << FileMap();
    // Backslashes count as folder separators, and the single root Client is dropped just as with
    // slashes.
    QTest::newRow("backslash_names") << Entries { { "Client\\dx.exe", "dx" }, { "Client\\data\\a.txt", "a" },
        { "Client\\data\\b\\c.txt", "c" } }
                                     << FileMap { { "dx.exe", "dx" }, { "data/a.txt", "a" }, { "data/b/c.txt", "c" } }
                                     << FileMap();
    // Two different top folders mean no common root, so both are kept.
    QTest::newRow("two_top_folders_kept") << Entries { { "A/x.txt", "x" }, { "B/y.txt", "y" } }
                                          << FileMap { { "A/x.txt", "x" }, { "B/y.txt", "y" } } << FileMap();
    // Two roots to the archive, so neither is dropped; where case is ignored they are one folder,
    // spelt as it was made first.
    QTest::newRow("root_differs_in_case_only") << Entries { { "Client/dx.exe", "dx" }, { "client/gl.exe", "gl" } }
                                               << FileMap { { "Client/dx.exe", "dx" }, { "client/gl.exe", "gl" } }
                                               << FileMap { { "Client/dx.exe", "dx" }, { "Client/gl.exe", "gl" } };
    // A .. that stays inside the archive's tree is resolved, not refused: data/../data2/a.txt
    // lands as data2/a.txt.
    QTest::newRow("harmless_dotdot_inside") << Entries { { "dx.exe", "dx" }, { "data/../data2/a.txt", "a" } }
                                            << FileMap { { "dx.exe", "dx" }, { "data2/a.txt", "a" } } << FileMap();
    // 3 MiB plus 17 bytes, a size that is no round multiple, next to a zero-length entry.
    QTest::newRow("empty_file_and_bigger_file")
        << Entries { { "dx.exe", QByteArray(3 * 1024 * 1024 + 17, 'q') }, { "empty.txt", {} } }
        << FileMap { { "dx.exe", QByteArray(3 * 1024 * 1024 + 17, 'q') }, { "empty.txt", {} } } << FileMap();
    // Big entries are not inflated whole in memory but streamed.
    QTest::newRow("file_above_whole_entry_limit")
        << Entries { { "dx.exe", QByteArray(9 * 1024 * 1024 + 5, 'q') }, { "gl.exe", "gl" } }
        << FileMap { { "dx.exe", QByteArray(9 * 1024 * 1024 + 5, 'q') }, { "gl.exe", "gl" } } << FileMap();
    // Past the memory the unpacking may hold, an entry streams; the small ones around it still go whole.
    QTest::newRow("file_above_buffer_budget")
        << Entries { { "a.txt", "a" }, { "dx.exe", QByteArray(33 * 1024 * 1024, 'q') }, { "gl.exe", "gl" } }
        << FileMap { { "a.txt", "a" }, { "dx.exe", QByteArray(33 * 1024 * 1024, 'q') }, { "gl.exe", "gl" } }
        << FileMap();
    // Where case is ignored both names are one file: the later entry's content, under the first spelling.
    QTest::newRow("names_differing_in_case_only")
        << Entries { { "dx.exe", "dx" }, { "data/a.txt", "first" }, { "data/A.txt", "second" } }
        << FileMap { { "dx.exe", "dx" }, { "data/a.txt", "first" }, { "data/A.txt", "second" } }
        << FileMap { { "dx.exe", "dx" }, { "data/a.txt", "second" } };
    // Builds 300 entries over six folders: i / 50 puts f0 to f49 in d0 and f250 to f299 in d5.
    // Each content is i's digits repeated i * 37 % 4000 + 1 times, so i = 2 gives "2" 75 times and
    // i = 0 gives "0" once.
    Entries many;
    FileMap manyFiles;
    for (int i = 0; i < 300; ++i) {
        const QString name = QStringLiteral("d%1/f%2.txt").arg(i / 50).arg(i);
        const QByteArray content = QByteArray::number(i).repeated(i * 37 % 4000 + 1);
        many.append({ name, content });
        manyFiles.insert(name, content);
    }
    QTest::newRow("many_entries") << many << manyFiles << FileMap();
}

void ZipExtractionTest::extractsEntries()
{
    QFETCH(Entries, entries);
    QFETCH(FileMap, expected);
    QFETCH(FileMap, expectedIgnoringCase);
    writeArchive(entries);
    // The target exists before extraction, so these rows do not test creating it.
    const QString target = m_root->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));

    QVERIFY(extractArchive(m_archive, target));
    // expectedIgnoringCase applies only when the row gives one and ignoresCase reports that the
    // target's volume ignores case; otherwise the target must hold expected.
    QCOMPARE(
        filesUnder(target), !expectedIgnoringCase.isEmpty() && ignoresCase(target) ? expectedIgnoringCase : expected);
}

void ZipExtractionTest::rejectsEntryLeavingTarget_data()
{
    QTest::addColumn<Entries>("entries");

    QTest::newRow("zip_entry_dotdot") << Entries { { "dx.exe", "dx" }, { "../outside.txt", "out" } };
    QTest::newRow("zip_entry_dotdot_alone") << Entries { { "../outside.txt", "out" } };
    QTest::newRow("zip_entry_dotdot_backslash") << Entries { { "dx.exe", "dx" }, { "..\\outside.txt", "out" } };
    // Resolved from the archive's top, this is ../outside.txt: the two .. climb above the target
    // even with Client counted.
    QTest::newRow("zip_entry_dotdot_under_root")
        << Entries { { "Client/dx.exe", "dx" }, { "Client/../../outside.txt", "out" } };
    // A sibling whose name begins with the target's own name: outer/target2 must still count as
    // outside outer/target.
    QTest::newRow("zip_entry_sibling_folder") << Entries { { "dx.exe", "dx" }, { "../target2/outside.txt", "out" } };
    QTest::newRow("zip_entry_absolute") << Entries { { "dx.exe", "dx" }, { "/outside.txt", "out" } };
    QTest::newRow("zip_entry_drive_letter") << Entries { { "dx.exe", "dx" }, { "C:/outside.txt", "out" } };
    QTest::newRow("zip_entry_drive_letter_backslash") << Entries { { "dx.exe", "dx" }, { "C:\\outside.txt", "out" } };
    QTest::newRow("zip_entry_device_prefix") << Entries { { "dx.exe", "dx" }, { "\\\\?\\C:\\outside.txt", "out" } };
}

void ZipExtractionTest::rejectsEntryLeavingTarget()
{
    QFETCH(Entries, entries);
    writeArchive(entries);
    // The target sits one level down in outer, so anything written beside it shows up when outer
    // is listed.
    const QString outer = m_root->filePath(QStringLiteral("outer"));
    const QString target = outer + QStringLiteral("/target");
    QVERIFY(QDir().mkpath(target));

    QVERIFY(!extractArchive(m_archive, target));
    QCOMPARE(entriesOf(outer), QStringList { QStringLiteral("target") });
    // For the absolute-path row, nothing may appear at the root of the filesystem either.
    QVERIFY(!QFile::exists(QStringLiteral("/outside.txt")));
    // No file under the target may carry outside in its name, so the refused entry was not written
    // inside under a changed name.
    for (const QString &file : filesUnder(target).keys())
        QVERIFY2(!file.contains(QLatin1String("outside")), qPrintable(file));
}

void ZipExtractionTest::refusesNamesWindowsCannotHoldWritingNothing_data()
{
    QTest::addColumn<Entries>("entries");

    // Reserved device names follow: CON with an extension as a file, and lpt1 in lower case as a
    // folder.
    QTest::newRow("zip_entry_device_name") << Entries { { "dx.exe", "dx" }, { "data/CON.txt", "x" } };
    QTest::newRow("zip_entry_device_folder") << Entries { { "dx.exe", "dx" }, { "lpt1/a.txt", "x" } };
    // The colon would name an NTFS alternate data stream of gl.exe.
    QTest::newRow("zip_entry_alternate_stream") << Entries { { "dx.exe", "dx" }, { "gl.exe:hidden", "x" } };
    // The literal is split after \x7f because a hex escape would otherwise take the following b as
    // another digit.
    QTest::newRow("zip_entry_control_character") << Entries { { "dx.exe", "dx" },
        { "a\x7f"
          "b.txt",
            "x" } };
    QTest::newRow("zip_entry_question_mark") << Entries { { "dx.exe", "dx" }, { "what?.txt", "x" } };
    // Windows drops a trailing dot or space from a name, so these entries would land under another
    // name than the archive gives.
    QTest::newRow("zip_entry_trailing_dot") << Entries { { "dx.exe", "dx" }, { "data./a.txt", "x" } };
    QTest::newRow("zip_entry_trailing_space") << Entries { { "dx.exe", "dx" }, { "a.txt ", "x" } };
    // aux with no extension at all, under what would be the dropped root folder.
    QTest::newRow("zip_entry_device_under_root") << Entries { { "Client/dx.exe", "dx" }, { "Client/aux", "x" } };
}

// The names are checked before the first byte is written, so even dx.exe, listed first, never lands.
void ZipExtractionTest::refusesNamesWindowsCannotHoldWritingNothing()
{
    QFETCH(Entries, entries);
    writeArchive(entries);
    const QString target = m_root->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));

    QVERIFY(!extractArchive(m_archive, target));
    QCOMPARE(entriesOf(target), QStringList());
}

namespace {

// Sets the uncompressed size of the archive's only entry in its local header and its central record.
bool declareSize(const QString &archivePath, quint32 size)
{
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    // These are the first local header and the first central record; with a single entry, both
    // belong to it.
    const int local = bytes.indexOf(QByteArray("PK\x03\x04", 4));
    const int central = bytes.indexOf(QByteArray("PK\x01\x02", 4));
    if (local < 0 || central < 0)
        return false;
    for (int i = 0; i < 4; ++i) {
        // Writes the size little-endian at offset 22 in the local header and 24 in the central
        // record, as the zip format places it. 1000 becomes the bytes E8 03 00 00.
        bytes[local + 22 + i] = char((size >> (8 * i)) & 0xFF);
        bytes[central + 24 + i] = char((size >> (8 * i)) & 0xFF);
    }
    // The rewritten bytes have the same length as before, so writing from offset 0 replaces the
    // file exactly.
    return file.seek(0) && file.write(bytes) == bytes.size();
}

} // namespace

// A stored 1 MiB entry that declares 1000 bytes: cut off at the declared size, the extraction fails
// and the partial file goes.
void ZipExtractionTest::stopsEntryInflatingPastDeclaredSize()
{
    // Fills a varied byte pattern, i * 31 % 251; for example i = 9 gives 279 % 251 = 28.
    QByteArray content(1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 31 % 251);
    ZipBuilder builder;
    // true stores the entry uncompressed, as the stored column does in failsOnDamagedEntry.
    builder.addFile(QStringLiteral("dx.exe"), content, true);
    QString error;
    QVERIFY2(builder.write(m_archive, &error), qPrintable(error));
    // Both headers now claim 1000 bytes while a full MiB of data follows.
    QVERIFY(declareSize(m_archive, 1000));
    const QString target = m_root->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));

    QVERIFY(!extractArchive(m_archive, target));
    QCOMPARE(entriesOf(target), QStringList());
}

namespace {

// Text over a four-letter alphabet: deflate shrinks it, but not so far that its compressed bytes are
// few, so the middle of a one-entry archive lies inside them.
QByteArray fourLetterText(int size)
{
    QByteArray text(size, Qt::Uninitialized);
    // The fixed seed 7 makes every run build the same text, so any damage lands at the same place
    // each time.
    QRandomGenerator random(7);
    for (char &c : text)
        c = "acgt"[random.bounded(4)];
    return text;
}

} // namespace

void ZipExtractionTest::failsOnDamagedEntry_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("stored");

    // The 24-byte phrase 200 times, 4800 stored bytes.
    QTest::newRow("stored") << QByteArray("client executable bytes ").repeated(200) << true;
    QTest::newRow("deflated") << fourLetterText(64 * 1024) << false;
    // 9 MiB deflated past the whole-entry limit, so the damage is met while the entry streams.
    QTest::newRow("deflated_above_whole_entry_limit") << fourLetterText(9 * 1024 * 1024) << false;
}

void ZipExtractionTest::failsOnDamagedEntry()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, stored);
    ZipBuilder builder;
    builder.addFile(QStringLiteral("dx.exe"), content, stored);
    QVERIFY(builder.write(m_archive));
    // A stored entry's bytes sit in the archive as given, so corruptContent alters them there. A
    // deflated one instead has the byte at the file's middle flipped, which fourLetterText keeps
    // inside the compressed data.
    if (stored) {
        QVERIFY(ZipBuilder::corruptContent(m_archive, content));
    } else {
        QFile file(m_archive);
        QVERIFY2(file.open(QIODevice::ReadWrite), qPrintable(file.errorString()));
        const qint64 middle = file.size() / 2;
        QVERIFY(file.seek(middle));
        char byte = 0;
        QVERIFY(file.getChar(&byte));
        QVERIFY(file.seek(middle));
        // XOR with 0x5A changes every byte value, so the flip always alters the file.
        QVERIFY(file.putChar(char(byte ^ 0x5A)));
    }
    const QString target = m_root->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));

    QVERIFY(!extractArchive(m_archive, target));
}

void ZipExtractionTest::failsOnFileThatIsNotAnArchive()
{
    QVERIFY(tryWriteFile(m_archive, "this is not a zip archive"));
    const QString target = m_root->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));

    QVERIFY(!extractArchive(m_archive, target));
    // A path with no file behind it fails too.
    QVERIFY(!extractArchive(m_root->filePath(QStringLiteral("missing.zip")), target));
    // An empty download is no archive either, not an archive without entries.
    QVERIFY(tryWriteFile(m_archive, QByteArray()));
    QVERIFY(!extractArchive(m_archive, target));
    QVERIFY(entriesOf(target).isEmpty());
}

namespace {

// Every folder under folder, by path relative to it.
QStringList foldersUnder(const QString &folder)
{
    QStringList folders;
    // Hidden folders are included and . and .. are left out; the relative paths are sorted so the
    // comparison does not depend on walk order.
    QDirIterator it(folder, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        folders.append(QDir(folder).relativeFilePath(it.next()));
    folders.sort();
    return folders;
}

} // namespace

void ZipExtractionTest::failingEntryLeavesOnlyEarlierEntries_data()
{
    QTest::addColumn<QByteArray>("damaged");

    // Inflating a few MiB takes long enough that the entries behind it are inflated and written
    // meanwhile; they must go again.
    QTest::newRow("deflated_in_memory") << QByteArray(24 * 1024 * 1024, 'q');
    // A small damaged entry among small ones.
    QTest::newRow("small") << fourLetterText(64 * 1024);
    // Streamed on the reading thread while the entries before it are still being written.
    QTest::newRow("deflated_above_buffer_budget") << QByteArray(33 * 1024 * 1024, 'q');
}

// What a failure leaves is what unpacking one entry after the other leaves: the entries before the
// damaged one and the folders made up to it, nothing of the entries after it.
void ZipExtractionTest::failingEntryLeavesOnlyEarlierEntries()
{
    QFETCH(QByteArray, damaged);
    ZipBuilder builder;
    FileMap before;
    // Builds 40 entries of about 20 KiB, ten per folder in early/0 to early/3; all of them must
    // survive the failure.
    for (int i = 0; i < 40; ++i) {
        const QString name = QStringLiteral("early/%1/f%2.txt").arg(i / 10).arg(i);
        const QByteArray content = fourLetterText(20 * 1024 + i);
        builder.addFile(name, content);
        before.insert(name, content);
    }
    // broken/dx.exe is the 41st entry. Its folder is made before its data fails, which is why
    // broken is among the folders expected below.
    builder.addFile(QStringLiteral("broken/dx.exe"), damaged);
    // Adds 200 later entries in late/0 to late/19, which must leave neither file nor folder
    // behind.
    for (int i = 0; i < 200; ++i)
        builder.addFile(QStringLiteral("late/%1/f%2.txt").arg(i / 10).arg(i), QByteArray(4096 + i, 'x'));
    QByteArray archive = builder.toBytes();
    QVERIFY(!archive.isEmpty());
    // Inside the damaged entry's compressed bytes: the first 40 entries together are far shorter.
    const int at = archive.indexOf("broken/dx.exe") + 13 + qMin(damaged.size() / 8, 1000);
    archive[at] = char(archive.at(at) ^ 0x5A);
    QVERIFY(tryWriteFile(m_archive, archive));
    const QString target = m_root->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));

    QVERIFY(!extractArchive(m_archive, target));
    QCOMPARE(filesUnder(target), before);
    // Only broken and the early folders exist; no late folder was made.
    QCOMPARE(foldersUnder(target), (QStringList { "broken", "early", "early/0", "early/1", "early/2", "early/3" }));
}

namespace {

// Runs extractArchive on its own thread so the test can call requestInterruption while it works;
// result holds the answer once wait returns.
class ExtractionThread : public QThread
{
public:
    ExtractionThread(const QString &archive, const QString &target)
        : m_archive(archive)
        , m_target(target)
    { }
    bool result = true;

protected:
    void run() override { result = extractArchive(m_archive, m_target); }

private:
    QString m_archive;
    QString m_target;
};

} // namespace

// Interrupted once the first files have landed, the extraction gives up; every file it leaves is
// whole, and they are the first entries in archive order.
void ZipExtractionTest::interruptionLeavesCompleteEarlierEntries()
{
    ZipBuilder builder;
    QStringList order;
    FileMap contents;
    // Builds 3000 entries, 100 per folder; each content is i's digits repeated 2048 times, so f12
    // holds "12" 2048 times, 4096 bytes.
    for (int i = 0; i < 3000; ++i) {
        const QString name = QStringLiteral("d%1/f%2.txt").arg(i / 100).arg(i);
        const QByteArray content = QByteArray::number(i).repeated(2048);
        builder.addFile(name, content);
        order.append(name);
        contents.insert(name, content);
    }
    QString error;
    QVERIFY2(builder.write(m_archive, &error), qPrintable(error));
    const QString target = m_root->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));

    ExtractionThread thread(m_archive, target);
    thread.start();
    const QString first = target + QStringLiteral("/d0/f0.txt");
    // Busy-waits until the first file lands or the thread ends by itself.
    while (!thread.isFinished() && !QFile::exists(first))
        QThread::yieldCurrentThread();
    thread.requestInterruption();
    // Gives the extraction up to 60 s to notice the request and return.
    QVERIFY(thread.wait(60000));
    // An extraction that finished before the request leaves nothing to check, so the row is
    // skipped rather than failed.
    if (thread.result)
        QSKIP("the extraction ended before the interruption reached it");

    const FileMap left = filesUnder(target);
    QVERIFY(left.size() < order.size());
    // The file count is left.size() and each of the first left.size() entries must be present and
    // whole, so the files left are exactly the leading entries in order.
    for (int i = 0; i < left.size(); ++i) {
        QVERIFY2(left.contains(order.at(i)), qPrintable(order.at(i)));
        QCOMPARE(left.value(order.at(i)), contents.value(order.at(i)));
    }
}

void ZipExtractionTest::memoryEntryPointGivesSameResult_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("extracts");
    QTest::addColumn<FileMap>("left"); // what the target holds afterwards

    // Mixes a slash root entry with a backslash name; the common root Client is still dropped.
    QTest::newRow("common_root_dropped") << builderFor(
        { { "Client/", {} }, { "Client/dx.exe", "dx" },
            { "Client\\data\\a.txt", "a" } }).toBytes()
                                         << true << FileMap { { "dx.exe", "dx" }, { "data/a.txt", "a" } };
    const QByteArray big(9 * 1024 * 1024 + 5, 'q');
    QTest::newRow("file_above_whole_entry_limit") << builderFor({ { "dx.exe", big }, { "gl.exe", "gl" } }).toBytes()
                                                  << true << FileMap { { "dx.exe", big }, { "gl.exe", "gl" } };
    // Every name is checked before the first byte is written: not even dx.exe lands.
    QTest::newRow("zip_entry_dotdot") << builderFor({ { "dx.exe", "dx" }, { "../outside.txt", "out" } }).toBytes()
                                      << false << FileMap();
    // The same middle-byte flip as in failsOnDamagedEntry, made on the bytes that go both to the
    // file and to memory.
    QByteArray damaged = builderFor({ { "dx.exe", fourLetterText(64 * 1024) } }).toBytes();
    damaged[damaged.size() / 2] = char(damaged.at(damaged.size() / 2) ^ 0x5A);
    QTest::newRow("damaged_entry") << damaged << false << FileMap();
    QTest::newRow("not_a_zip") << QByteArray("this is not a zip archive") << false << FileMap();
    QTest::newRow("empty") << QByteArray() << false << FileMap();
}

// Both entry points run the same extraction: the same answer and the same files, nothing outside.
void ZipExtractionTest::memoryEntryPointGivesSameResult()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, extracts);
    QFETCH(FileMap, left);
    QVERIFY(tryWriteFile(m_archive, archive));
    // Each entry point gets its own target under a separate parent, so one run cannot disturb the
    // other's result.
    const QString fromFile = m_root->filePath(QStringLiteral("file/target"));
    const QString fromMemory = m_root->filePath(QStringLiteral("memory/target"));
    QVERIFY(QDir().mkpath(fromFile));
    QVERIFY(QDir().mkpath(fromMemory));

    QCOMPARE(extractArchive(m_archive, fromFile), extracts);
    QCOMPARE(extractArchiveFromMemory(archive, fromMemory), extracts);
    QCOMPARE(filesUnder(fromMemory), left);
    QCOMPARE(filesUnder(fromFile), left);
    // The memory side's parent must hold nothing but its target, so nothing was written beside it.
    QCOMPARE(entriesOf(m_root->filePath(QStringLiteral("memory"))), QStringList { QStringLiteral("target") });
}

// Defines main with a QCoreApplication and no GUI; the moc include supplies the Q_OBJECT code for
// the class defined in this file.
QTEST_GUILESS_MAIN(ZipExtractionTest)
#include "tst_zipextraction.moc"
