/*
 * Tests the updater's queue protocol as black boxes: cleaning and judging paths, reading the
 * server's JSON answer, reading its download and delete lists, and sending the queue request with
 * retries to a local scripted server. Each data row pairs one input with its expected result, so a
 * row stands for one rule. The list parsers build on the path rules, and their error texts quote
 * the cleaned path and the element's index. The network tests count the requests the server
 * received to fix how many attempts a call makes and which query string it sends.
 */
#include "TestHttpServer.h"
#include "update/QueueProtocol.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// Parses a JSON literal and keeps only its top-level array. A document that is an object, or text
// that is not valid JSON, gives an empty array, because QJsonDocument::array() returns an empty
// array for anything that is not an array.
QJsonArray jsonArray(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

} // namespace

// QtTest runs the private slots in the order they are declared. Each _data slot fills the table
// that the slot of the same name without the suffix reads through QFETCH.
class QueueProtocolTest : public QObject
{
    Q_OBJECT

private slots:
    void normalizesLikeWindowsPathCleaning_data();
    void normalizesLikeWindowsPathCleaning();
    void judgesPathSafetyInRuleOrder_data();
    void judgesPathSafetyInRuleOrder();
    void refusesNamesWindowsCannotHold_data();
    void refusesNamesWindowsCannotHold();
    void rejectsQueueNamingWhatWindowsCannotHold();

    void parsesResponseOnlyWhenSuccessIsTrue_data();
    void parsesResponseOnlyWhenSuccessIsTrue();

    void readsDownloadEntries();
    void rejectsBadDownloadElement_data();
    void rejectsBadDownloadElement();
    void keepsEntriesBeforeTheBadElement();

    void readsDeleteEntriesWithoutDuplicates();
    void rejectsBadDeleteElement_data();
    void rejectsBadDeleteElement();

    void readsRevisionThroughVariantConversion_data();
    void readsRevisionThroughVariantConversion();

    void requestsIncrementalQueueFromRevision();
    void requestsRepairManifestWithoutRevision();
    void retriesBlankAnswersUntilTheThirdAttempt();
    void givesUpAfterThreeFailedAttempts();
    void doesNotRetryAnAnswerThatIsNotSuccess();
};

// The expected column traces the cleaning. Backslashes become slashes, leading separators drop,
// '.' and empty segments vanish, and '..' cancels the name before it. A '..' with nothing left to
// cancel stays, so 'a/../../b' keeps one of them and gives '../b'. A result with no segments left
// becomes '.'.
void QueueProtocolTest::normalizesLikeWindowsPathCleaning_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("canonical");

    // A null input maps to a null string rather than to '.'. Compare 'a/..', which cancels down to
    // '.'.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("leading_backslash") << QStringLiteral("\\client\\dx.exe") << QStringLiteral("client/dx.exe");
    QTest::newRow("backslashes") << QStringLiteral("\\client\\data\\x.dat") << QStringLiteral("client/data/x.dat");
    QTest::newRow("leading_slash") << QStringLiteral("/client/x") << QStringLiteral("client/x");
    // Any mix of slashes and backslashes at the start drops entirely, so no root is left.
    QTest::newRow("many_leading_slashes") << QStringLiteral("///\\client") << QStringLiteral("client");
    QTest::newRow("dots_and_doubles") << QStringLiteral("//a/./b//c/") << QStringLiteral("a/b/c");
    // The first '..' cancels 'a' and the second has nothing to cancel, so it is kept.
    QTest::newRow("dotdot_left_over") << QStringLiteral("a/../../b") << QStringLiteral("../b");
    QTest::newRow("climbs_out") << QStringLiteral("client/../../x") << QStringLiteral("../x");
    QTest::newRow("cancels_to_dot") << QStringLiteral("a/..") << QStringLiteral(".");
    QTest::newRow("dot_slash") << QStringLiteral("./") << QStringLiteral(".");
    QTest::newRow("only_dotdot") << QStringLiteral("..") << QStringLiteral("..");
    QTest::newRow("inner_dotdot") << QStringLiteral("a/b/../c") << QStringLiteral("a/c");
    // Only whole '.' and '..' segments are special. Both '...' and '..b' are ordinary names and
    // stay.
    QTest::newRow("three_dots_is_a_name") << QStringLiteral("a/.../b") << QStringLiteral("a/.../b");
    QTest::newRow("dotdot_prefix_of_name") << QStringLiteral("a/..b") << QStringLiteral("a/..b");
    // A leading drive letter is kept as a root. A '..' right after the drive is dropped instead of
    // climbing, so 'C:/../x' gives 'C:/x', whether written with slashes or backslashes.
    QTest::newRow("queue_path_drive_letter") << QStringLiteral("C:/Windows/x") << QStringLiteral("C:/Windows/x");
    QTest::newRow("drive_not_cancellable") << QStringLiteral("C:/../x") << QStringLiteral("C:/x");
    QTest::newRow("drive_backslash") << QStringLiteral("C:\\..\\x") << QStringLiteral("C:/x");
    // In the drive-relative form, 'x/..' cancels but the 'C:' prefix stays glued to the next name,
    // giving 'C:y'.
    QTest::newRow("drive_relative") << QStringLiteral("C:x/../y") << QStringLiteral("C:y");
    // A bare drive root keeps its slash after the backslash is converted.
    QTest::newRow("drive_root") << QStringLiteral("C:\\") << QStringLiteral("C:/");
    // The drive prefix only appears after 'a/..' is removed. Cleaning alone does not refuse it;
    // isSafeQueuePath does.
    QTest::newRow("drive_after_cleaning") << QStringLiteral("a/../C:/x") << QStringLiteral("C:/x");
    // A leading colon, and a colon inside the first segment, pass through cleaning untouched.
    // Safety is judged by a separate function.
    QTest::newRow("resource_path") << QStringLiteral(":/x") << QStringLiteral(":/x");
    QTest::newRow("colon_later") << QStringLiteral("client:/x") << QStringLiteral("client:/x");
    // Non-ASCII letters and spaces pass through unchanged.
    QTest::newRow("non_ascii") << QStringLiteral("textures/ç a.png") << QStringLiteral("textures/ç a.png");
}

void QueueProtocolTest::normalizesLikeWindowsPathCleaning()
{
    QFETCH(QString, raw);
    QFETCH(QString, canonical);
    QCOMPARE(normalizeQueuePath(raw), canonical);
}

// Safety is judged on text that is already canonical. Any input that cleaning would change counts
// as unsafe: a backslash, a '.' or '..' segment, a doubled slash or a trailing slash. Empty,
// absolute, drive and colon forms are unsafe as well.
void QueueProtocolTest::judgesPathSafetyInRuleOrder_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");

    QTest::newRow("plain") << QStringLiteral("client/dx.exe") << true;
    QTest::newRow("single_name") << QStringLiteral("news") << true;
    // A '..' inside a longer name is allowed; only a whole '..' segment climbs.
    QTest::newRow("dotdot_inside_name") << QStringLiteral("client/a..b") << true;
    // Empty, '.' and '..' name nothing inside the data folder, so all three are refused.
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("dot") << QStringLiteral(".") << false;
    QTest::newRow("dotdot") << QStringLiteral("..") << false;
    QTest::newRow("absolute") << QStringLiteral("/etc/passwd") << false;
    QTest::newRow("climbs_out") << QStringLiteral("../x") << false;
    // A drive letter is refused even though cleaning kept it as a root.
    QTest::newRow("queue_path_drive_letter") << QStringLiteral("C:/Windows/x") << false;
    QTest::newRow("drive_relative") << QStringLiteral("C:x") << false;
    // A colon is refused in every position tried: at the start, after a drive letter, before a
    // slash or backslash, and alone inside a segment.
    QTest::newRow("resource_path") << QStringLiteral(":x") << false;
    QTest::newRow("colon_slash_inside") << QStringLiteral("client:/x") << false;
    QTest::newRow("colon_backslash_inside") << QStringLiteral("client:\\x") << false;
    // The alternate-stream form: a file Windows cannot create under this name.
    QTest::newRow("colon_alone_inside") << QStringLiteral("client/a:b") << false;
    // A backslash is refused rather than converted, because this function expects a path that is
    // already cleaned.
    QTest::newRow("backslash") << QStringLiteral("client\\x") << false;
    QTest::newRow("inner_dotdot") << QStringLiteral("client/../x") << false;
    QTest::newRow("inner_dot") << QStringLiteral("client/./x") << false;
    QTest::newRow("double_slash") << QStringLiteral("client//x") << false;
    // A trailing slash leaves an empty last segment, which names no file.
    QTest::newRow("trailing_slash") << QStringLiteral("client/") << false;
}

void QueueProtocolTest::judgesPathSafetyInRuleOrder()
{
    QFETCH(QString, path);
    QFETCH(bool, safe);
    QCOMPARE(isSafeQueuePath(path), safe);
}

// Rows named with the queue_path prefix must be refused. The rows after the existing comment list
// names that must stay allowed.
void QueueProtocolTest::refusesNamesWindowsCannotHold_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");

    // NUL and control characters are added with QChar because they cannot sit inside the string
    // literal. The NUL row returns below, where it is fed through parseDownloadList.
    QTest::newRow("queue_path_nul_after_name") << QStringLiteral("client/dx.exe") + QChar(0) << false;
    QTest::newRow("queue_path_control_inside") << QStringLiteral("client/a") + QChar(1) + QStringLiteral("b") << false;
    QTest::newRow("queue_path_unit_separator") << QStringLiteral("client/a") + QChar(0x1F) << false;
    // Character 0x7F counts as a control character too, even though it lies above the 0x00–0x1F
    // range.
    QTest::newRow("queue_path_delete_char") << QStringLiteral("client/a") + QChar(0x7F) << false;
    QTest::newRow("queue_path_line_feed_in_folder") << QStringLiteral("cli\nent/a") << false;
    // Each reserved character is tried both in a file name and in a folder segment. That makes two
    // rows per character, named through addRow's printf-style format.
    for (const char *special : { "<", ">", ":", "\"", "|", "?", "*" }) {
        QTest::addRow("queue_path_with_%s", special)
            << QStringLiteral("client/a%1b").arg(QLatin1String(special)) << false;
        QTest::addRow("queue_path_folder_with_%s", special)
            << QStringLiteral("client/x%1/b").arg(QLatin1String(special)) << false;
    }
    // Each listed device name is refused as a whole segment. For COM and LPT, the digits 0 and 9
    // mark the ends of the range tested.
    for (const char *device : { "CON", "PRN", "AUX", "NUL", "COM0", "COM9", "LPT0", "LPT9" })
        QTest::addRow("queue_path_device_%s", device)
            << QStringLiteral("client/%1").arg(QLatin1String(device)) << false;
    // Device names match without regard to case.
    QTest::newRow("queue_path_device_lower_case") << QStringLiteral("client/con") << false;
    QTest::newRow("queue_path_device_mixed_case") << QStringLiteral("client/cOm1") << false;
    // A device name stays refused whatever follows its first dot: one extension, two extensions,
    // or 'CON .txt' with a space before the dot. It is refused as a folder too, including the
    // first folder.
    QTest::newRow("queue_path_device_with_extension") << QStringLiteral("client/nul.txt") << false;
    QTest::newRow("queue_path_device_two_extensions") << QStringLiteral("client/aux.tar.gz") << false;
    QTest::newRow("queue_path_device_space_before_dot") << QStringLiteral("client/CON .txt") << false;
    QTest::newRow("queue_path_device_as_folder") << QStringLiteral("client/lpt3/a.txt") << false;
    QTest::newRow("queue_path_device_as_first_folder") << QStringLiteral("prn/a.txt") << false;
    // The superscript digits one, two and three after COM or LPT also count as device digits, with
    // or without an extension.
    QTest::newRow("queue_path_com_superscript_one") << QStringLiteral("client/COM") + QChar(0x00B9) << false;
    QTest::newRow("queue_path_lpt_superscript_two") << QStringLiteral("client/lpt") + QChar(0x00B2) + ".log" << false;
    QTest::newRow("queue_path_com_superscript_three") << QStringLiteral("client/com") + QChar(0x00B3) << false;
    // A segment that ends in a dot or a space is refused, in folders as well as in file names.
    QTest::newRow("queue_path_trailing_dot") << QStringLiteral("client/a.") << false;
    QTest::newRow("queue_path_trailing_space") << QStringLiteral("client/a ") << false;
    QTest::newRow("queue_path_folder_trailing_dot") << QStringLiteral("client/x./a") << false;
    QTest::newRow("queue_path_folder_trailing_space") << QStringLiteral("client /a") << false;

    // Names Windows holds stay safe.
    QTest::newRow("several_dots") << QStringLiteral("client/a.b.c") << true;
    // A device name counts only when it is the whole stem. Longer stems, prefixes, extensions, COM
    // without a digit and COM10 are all allowed.
    QTest::newRow("device_name_inside_longer_name") << QStringLiteral("client/con-fig.txt") << true;
    QTest::newRow("device_name_as_prefix") << QStringLiteral("client/CONFIG.SYS") << true;
    QTest::newRow("device_name_as_extension") << QStringLiteral("client/readme.con") << true;
    QTest::newRow("com_without_digit") << QStringLiteral("client/COM") << true;
    QTest::newRow("com_two_digits") << QStringLiteral("client/COM10") << true;
    QTest::newRow("lpt_with_letter") << QStringLiteral("client/LPTX.dll") << true;
    QTest::newRow("spaces_inside") << QStringLiteral("client/my file name.txt") << true;
    // Leading spaces and dots are allowed; only trailing ones are refused.
    QTest::newRow("leading_space") << QStringLiteral("client/ a") << true;
    QTest::newRow("leading_dot") << QStringLiteral("client/.hidden") << true;
    QTest::newRow("non_ascii_letters") << QStringLiteral("client/configuração/ação.ini") << true;
    // Punctuation outside the reserved set stays allowed.
    QTest::newRow("other_punctuation") << QStringLiteral("client/a_b-c+d(1)[2]{3}#!@$%&';=,~.txt") << true;
}

void QueueProtocolTest::refusesNamesWindowsCannotHold()
{
    QFETCH(QString, path);
    QFETCH(bool, safe);
    QCOMPARE(isSafeQueuePath(path), safe);
    // The rule lives in one place: every segment of a safe path passes it on its own.
    if (safe) {
        // A safe path has no backslash, no empty segment and no dot segment. Splitting it on '/'
        // therefore yields only plain names, and each of them must pass isWindowsSafeName by
        // itself.
        for (const QString &segment : path.split(QLatin1Char('/')))
            QVERIFY2(isWindowsSafeName(segment), qPrintable(segment));
    }
}

// The download with U+0000 after "dx.exe" would otherwise write straight into "dx.exe".
void QueueProtocolTest::rejectsQueueNamingWhatWindowsCannotHold()
{
    // The first element is valid, so the index 1 in the error shows that the parser read past it
    // before refusing the second element.
    QJsonArray downloads;
    downloads.append(QJsonObject { { QStringLiteral("path"), QStringLiteral("client/ok.txt") },
        { QStringLiteral("crc32"), QStringLiteral("00000000") } });
    downloads.append(QJsonObject { { QStringLiteral("path"), QStringLiteral("client/dx.exe") + QChar(0) },
        { QStringLiteral("crc32"), QStringLiteral("00000000") } });
    QList<DownloadEntry> entries;
    QString error;
    QVERIFY(!parseDownloadList(downloads, QStringLiteral("/data"), entries, error));
    // The message quotes the whole cleaned path, including its NUL, after the prefix that names
    // the 'atualizar' list and the index.
    QCOMPARE(error, QStringLiteral("Caminho inválido em atualizar[1]: client/dx.exe") + QChar(0));

    QList<DeleteEntry> deletions;
    // The delete list accepts bare strings. The quoted 'client/AUX.dat' shows that the backslash
    // is converted before the device-name rule refuses the segment.
    QVERIFY(!parseDeleteList(
        QJsonArray { QStringLiteral("client/a"), QStringLiteral("client\\AUX.dat") }, deletions, error));
    QCOMPARE(error, QStringLiteral("Caminho inválido em apagar[1]: client/AUX.dat"));
}

// The accepted column is the return value. The stored column says whether the output object was
// replaced. Any valid JSON object is stored, even when success is not the boolean true. An array,
// text that is not JSON, or a truncated object leaves the output untouched.
void QueueProtocolTest::parsesResponseOnlyWhenSuccessIsTrue_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("stored");

    QTest::newRow("success_true") << QStringLiteral("{\"success\":true,\"revision\":3}") << true << true;
    QTest::newRow("success_false") << QStringLiteral("{\"success\":false}") << false << true;
    // Only a JSON boolean true counts as success; the string 'true' and the number 1 do not.
    QTest::newRow("success_as_string") << QStringLiteral("{\"success\":\"true\"}") << false << true;
    QTest::newRow("success_as_number") << QStringLiteral("{\"success\":1}") << false << true;
    QTest::newRow("success_missing") << QStringLiteral("{}") << false << true;
    QTest::newRow("array") << QStringLiteral("[{\"success\":true}]") << false << false;
    QTest::newRow("not_json") << QStringLiteral("<html>oops</html>") << false << false;
    QTest::newRow("truncated") << QStringLiteral("{\"success\":true") << false << false;
}

void QueueProtocolTest::parsesResponseOnlyWhenSuccessIsTrue()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(bool, stored);

    // The marker key shows whether parseQueueResponse assigned a parsed object: it is gone only
    // after such an assignment.
    QJsonObject response { { QStringLiteral("marker"), 1 } };
    QCOMPARE(parseQueueResponse(text, response), accepted);
    QCOMPARE(!response.contains(QStringLiteral("marker")), stored);
}

void QueueProtocolTest::readsDownloadEntries()
{
    // Three elements exercise the reading. Path is cleaned, crc32 is trimmed and upper-cased,
    // downloadUrl is trimmed, a missing size reads as 0 and a string size reads as a number.
    const QJsonArray items = jsonArray(R"([
        {"path": "\\client\\data\\x.dat", "crc32": " 0a1b2c3d ", "size": 12},
        {"path": "/client/y", "crc32": "CBF43926", "downloadUrl": "  http://cdn.example.invalid/y  "},
        {"path": "client/y", "crc32": "00000000", "size": "7"}
    ])");
    // The list and the error start non-empty. That shows a success replaces the old contents of
    // the list and leaves the error string untouched.
    QList<DownloadEntry> entries { DownloadEntry() };
    QString error = QStringLiteral("untouched");

    QVERIFY(parseDownloadList(items, QStringLiteral("/data"), entries, error));
    QCOMPARE(error, QStringLiteral("untouched"));
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries[0].path, QStringLiteral("client/data/x.dat"));
    QCOMPARE(entries[0].crc32, QStringLiteral("0A1B2C3D"));
    QCOMPARE(entries[0].size, qint64(12));
    // localPath joins the given data folder and the canonical path with one slash.
    QCOMPARE(entries[0].localPath, QStringLiteral("/data/client/data/x.dat"));
    // Without downloadUrl the field is an empty string.
    QCOMPARE(entries[0].downloadUrl, QString());
    QCOMPARE(entries[1].path, QStringLiteral("client/y"));
    QCOMPARE(entries[1].size, qint64(0));
    QCOMPARE(entries[1].downloadUrl, QStringLiteral("http://cdn.example.invalid/y"));
    // Duplicates are kept in order.
    QCOMPARE(entries[2].path, QStringLiteral("client/y"));
    QCOMPARE(entries[2].size, qint64(7));

    // An empty array succeeds and empties the list, which held three entries at this point.
    QVERIFY(parseDownloadList(QJsonArray(), QStringLiteral("/data"), entries, error));
    QVERIFY(entries.isEmpty());
}

// Each row is one bad element together with the exact error text. Path errors quote the cleaned
// path and the index. CRC and size errors quote the cleaned path after 'para'.
void QueueProtocolTest::rejectsBadDownloadElement_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");

    // A non-object at index 1 is reported with its index, after the valid object at index 0.
    QTest::newRow("not_object") << QByteArray(R"([{"path":"a","crc32":"00000000"}, "b"])")
                                << QStringLiteral("Entrada atualizar[1] não é objeto.");
    QTest::newRow("climbs_out") << QByteArray(R"([{"path":"client/../../x","crc32":"00000000"}])")
                                << QStringLiteral("Caminho inválido em atualizar[0]: ../x");
    // A missing path and a non-string path both read as empty, so nothing follows the colon.
    QTest::newRow("missing_path") << QByteArray(R"([{"crc32":"00000000"}])")
                                  << QStringLiteral("Caminho inválido em atualizar[0]: ");
    QTest::newRow("path_not_string") << QByteArray(R"([{"path":5,"crc32":"00000000"}])")
                                     << QStringLiteral("Caminho inválido em atualizar[0]: ");
    // The quoted path is the cleaned '.', not the raw 'a/..'.
    QTest::newRow("cancels_to_dot") << QByteArray(R"([{"path":"a/..","crc32":"00000000"}])")
                                    << QStringLiteral("Caminho inválido em atualizar[0]: .");
    QTest::newRow("queue_path_drive_letter") << QByteArray(R"([{"path":"C:/Windows/x","crc32":"00000000"}])")
                                             << QStringLiteral("Caminho inválido em atualizar[0]: C:/Windows/x");
    QTest::newRow("drive_dotdot") << QByteArray(R"([{"path":"C:/../x","crc32":"00000000"}])")
                                  << QStringLiteral("Caminho inválido em atualizar[0]: C:/x");
    QTest::newRow("colon_slash") << QByteArray(R"([{"path":"client:/x","crc32":"00000000"}])")
                                 << QStringLiteral("Caminho inválido em atualizar[0]: client:/x");
    // '/' cleans to an empty path, which is refused before the bad crc32 is looked at. The path is
    // checked first within each element.
    QTest::newRow("path_checked_before_crc")
        << QByteArray(R"([{"path":"/","crc32":"xyz"}])") << QStringLiteral("Caminho inválido em atualizar[0]: ");
    // crc32 must be a string of exactly eight hex digits. Seven digits, a G, a missing key and a
    // JSON number all fail with the same message.
    QTest::newRow("crc_seven_chars") << QByteArray(R"([{"path":"client/a","crc32":"0A1B2C3"}])")
                                     << QStringLiteral("CRC32 inválido para client/a");
    QTest::newRow("crc_with_g") << QByteArray(R"([{"path":"client/a","crc32":"0A1B2C3G"}])")
                                << QStringLiteral("CRC32 inválido para client/a");
    QTest::newRow("crc_missing") << QByteArray(R"([{"path":"client/a"}])")
                                 << QStringLiteral("CRC32 inválido para client/a");
    QTest::newRow("crc_as_number") << QByteArray(R"([{"path":"client/a","crc32":12345678}])")
                                   << QStringLiteral("CRC32 inválido para client/a");
    // A negative size is refused.
    QTest::newRow("negative_size") << QByteArray(R"([{"path":"client/a","crc32":"00000000","size":-1}])")
                                   << QStringLiteral("Tamanho inválido para client/a");
}

void QueueProtocolTest::rejectsBadDownloadElement()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);

    QList<DownloadEntry> entries;
    QString message;
    QVERIFY(!parseDownloadList(QJsonDocument::fromJson(json).array(), QStringLiteral("/data"), entries, message));
    QCOMPARE(message, error);
}

// Three valid elements come before one with a bad crc32. After the false return the list still
// holds those three, so a failure can leave a partly filled list.
void QueueProtocolTest::keepsEntriesBeforeTheBadElement()
{
    const QJsonArray items = jsonArray(R"([
        {"path":"a","crc32":"00000000"}, {"path":"b","crc32":"00000000"},
        {"path":"c","crc32":"00000000"}, {"path":"d","crc32":"bad"}
    ])");
    QList<DownloadEntry> entries;
    QString error;
    QVERIFY(!parseDownloadList(items, QStringLiteral("/data"), entries, error));
    QCOMPARE(entries.size(), 3);
    QCOMPARE(error, QStringLiteral("CRC32 inválido para d"));
}

// A delete element may be a string or an object with a path and an optional type. An entry is
// dropped when the same canonical path of the same kind is already present, while a file and a dir
// with one path both stay. The type string is trimmed and matched without case, so '  DIR  ' means
// a dir. A non-string type counts as a file. Case in paths matters, so 'client/A.txt' is kept
// beside 'client/a.txt'.
void QueueProtocolTest::readsDeleteEntriesWithoutDuplicates()
{
    const QJsonArray items = jsonArray(R"([
        "client/a.txt",
        {"path": "client/a.txt"},
        {"path": "client/a.txt", "type": "dir"},
        {"path": "\\client\\old", "type": "  DIR  "},
        {"path": "client/b", "type": 7},
        "/client/a.txt",
        {"path": "client/A.txt"}
    ])");
    // The list and the error start non-empty. That shows a success replaces the old entries and
    // leaves the error untouched.
    QList<DeleteEntry> entries { DeleteEntry() };
    QString error = QStringLiteral("untouched");

    QVERIFY(parseDeleteList(items, entries, error));
    QCOMPARE(error, QStringLiteral("untouched"));
    // Seven elements give five entries: the object copy of 'client/a.txt' and the later
    // '/client/a.txt' are dropped as duplicates of the first file.
    QCOMPARE(entries.size(), 5);
    QCOMPARE(entries[0].path, QStringLiteral("client/a.txt"));
    QVERIFY(!entries[0].isDir);
    QCOMPARE(entries[1].path, QStringLiteral("client/a.txt"));
    QVERIFY(entries[1].isDir);
    QCOMPARE(entries[2].path, QStringLiteral("client/old"));
    QVERIFY(entries[2].isDir);
    QCOMPARE(entries[3].path, QStringLiteral("client/b"));
    QVERIFY(!entries[3].isDir);
    QCOMPARE(entries[4].path, QStringLiteral("client/A.txt"));
}

// A bad type is quoted trimmed and lower-cased. The type is judged before the path, so '../x' with
// type 'link' reports the type.
void QueueProtocolTest::rejectsBadDeleteElement_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");

    QTest::newRow("type_folder") << QByteArray(R"(["a", {"path":"client/x","type":" Folder "}])")
                                 << QStringLiteral("Tipo inválido em apagar[1]: folder");
    // Numbers and null are neither text nor object, and get their own message with the index.
    QTest::newRow("number") << QByteArray(R"(["a", "b", 3])")
                            << QStringLiteral("Entrada apagar[2] não é texto nem objeto.");
    QTest::newRow("null") << QByteArray(R"([null])") << QStringLiteral("Entrada apagar[0] não é texto nem objeto.");
    QTest::newRow("climbs_out") << QByteArray(R"(["client/../../x"])")
                                << QStringLiteral("Caminho inválido em apagar[0]: ../x");
    QTest::newRow("object_without_path") << QByteArray(R"([{"type":"dir"}])")
                                         << QStringLiteral("Caminho inválido em apagar[0]: ");
    // 'client/..' cancels to '.', the data folder itself, which is refused even as a dir.
    QTest::newRow("data_folder_itself") << QByteArray(R"([{"path":"client/..","type":"dir"}])")
                                        << QStringLiteral("Caminho inválido em apagar[0]: .");
    // The JSON string holds one backslash, which is converted before the drive rule refuses the
    // path.
    QTest::newRow("queue_path_drive_letter")
        << QByteArray(R"(["C:\\Windows"])") << QStringLiteral("Caminho inválido em apagar[0]: C:/Windows");
    QTest::newRow("type_checked_before_path")
        << QByteArray(R"([{"path":"../x","type":"link"}])") << QStringLiteral("Tipo inválido em apagar[0]: link");
}

void QueueProtocolTest::rejectsBadDeleteElement()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);

    QList<DeleteEntry> entries;
    QString message;
    QVERIFY(!parseDeleteList(QJsonDocument::fromJson(json).array(), entries, message));
    QCOMPARE(message, error);
}

void QueueProtocolTest::readsRevisionThroughVariantConversion_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<qint64>("revision");
    QTest::addColumn<qint64>("size");

    QTest::newRow("integers") << QByteArray(R"({"success":true,"revision":41,"size":5})") << qint64(41) << qint64(5);
    QTest::newRow("strings") << QByteArray(R"({"success":true,"revision":"42","size":"6"})") << qint64(42) << qint64(6);
    QTest::newRow("fraction_rounds") << QByteArray(R"({"success":true,"revision":41.6,"size":2.4})") << qint64(42)
                                     << qint64(2);
    QTest::newRow("missing") << QByteArray(R"({"success":true})") << qint64(0) << qint64(0);
    QTest::newRow("boolean") << QByteArray(R"({"success":true,"revision":true,"size":false})") << qint64(1)
                             << qint64(0);
    QTest::newRow("other_text") << QByteArray(R"({"success":true,"revision":"abc","size":[1]})") << qint64(0)
                                << qint64(0);
    // Both values are past 32 bits, so both must survive a 64-bit conversion.
    QTest::newRow("large") << QByteArray(R"({"success":true,"revision":5000000000,"size":6000000000})")
                           << qint64(5000000000) << qint64(6000000000);
}

void QueueProtocolTest::readsRevisionThroughVariantConversion()
{
    QFETCH(QByteArray, json);
    QFETCH(qint64, revision);
    QFETCH(qint64, size);

    // The run reads "revision" the way the download list reads "size".
    QJsonObject response;
    // Every row has success true, so each answer is accepted and stored.
    QVERIFY(parseQueueResponse(QString::fromUtf8(json), response));
    QCOMPARE(response.value(QStringLiteral("revision")).toVariant().toLongLong(), revision);

    // The parsed answer becomes a download element once path and crc32 are added, so its size key
    // goes through parseDownloadList's own conversion.
    QJsonObject element = response;
    element.insert(QStringLiteral("path"), QStringLiteral("a"));
    element.insert(QStringLiteral("crc32"), QStringLiteral("00000000"));
    QList<DownloadEntry> entries;
    QString error;
    QVERIFY(parseDownloadList(QJsonArray { element }, QStringLiteral("/d"), entries, error));
    QCOMPARE(entries.first().size, size);
}

// The query carries from= with the revision exactly as given, even -1 or a value past 32 bits,
// followed by schema=5. The answer's revision is read back from the stored object.
void QueueProtocolTest::requestsIncrementalQueueFromRevision()
{
    TestHttpServer server;
    server.route(QStringLiteral("/updater.php"), answer(200, QByteArray(R"({"success":true,"revision":9})")));

    QJsonObject response;
    QVERIFY(requestUpdateQueue(server.baseUrl(), false, -1, response));
    QCOMPARE(response.value(QStringLiteral("revision")).toInt(), 9);
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().target, QByteArray("/updater.php?from=-1&schema=5"));

    // The request log is cleared so the second call is checked alone.
    server.clearRequests();
    QVERIFY(requestUpdateQueue(server.baseUrl(), false, 1234567890123, response));
    QCOMPARE(server.requests().first().target, QByteArray("/updater.php?from=1234567890123&schema=5"));
}

void QueueProtocolTest::requestsRepairManifestWithoutRevision()
{
    TestHttpServer server;
    server.route(QStringLiteral("/updater.php"), answer(200, QByteArray(R"({"success":true})")));

    QJsonObject response;
    // With repair set, the revision argument 77 is ignored and the query asks for repair=1 instead
    // of from=. It still sends schema=5 and uses GET.
    QVERIFY(requestUpdateQueue(server.baseUrl(), true, 77, response));
    QCOMPARE(server.requests().first().target, QByteArray("/updater.php?repair=1&schema=5"));
    QCOMPARE(server.requests().first().method, QByteArray("GET"));
}

// The server answers with a 503, then a body of only whitespace, then a valid answer. Both
// failures are retried, so a whitespace-only body counts as a failed fetch, and the third attempt
// succeeds.
void QueueProtocolTest::retriesBlankAnswersUntilTheThirdAttempt()
{
    TestHttpServer server;
    // An atomic counter numbers the calls the handler sees, starting at 1.
    QAtomicInt calls;
    server.route(QStringLiteral("/updater.php"), [&calls](const RecordedRequest &) {
        const int call = calls.fetchAndAddOrdered(1) + 1;
        ScriptedResponse response;
        if (call == 1)
            response.status = 503;
        else if (call == 2)
            response.body = QByteArray(" \r\n\t\n ");
        else
            response.body = QByteArray(R"({"success":true,"revision":"42"})");
        return response;
    });

    QJsonObject response;
    QVERIFY(requestUpdateQueue(server.baseUrl(), false, 5, response));
    QCOMPARE(server.requestCount(QStringLiteral("/updater.php")), 3);
    // The revision arrives as a JSON string and stays one, so the stored answer is returned
    // without its fields being converted.
    QCOMPARE(response.value(QStringLiteral("revision")).toString(), QStringLiteral("42"));
}

void QueueProtocolTest::givesUpAfterThreeFailedAttempts()
{
    TestHttpServer server;
    server.route(QStringLiteral("/updater.php"), answer(500, QByteArray("busy")));

    // fetchTextWithRetry returns an empty string after three failed attempts. requestUpdateQueue
    // then fails after three attempts of its own, six requests in all.
    QCOMPARE(fetchTextWithRetry(server.baseUrl() + QStringLiteral("/updater.php?x=1")), QString());
    QJsonObject response;
    QVERIFY(!requestUpdateQueue(server.baseUrl(), false, 1, response));
    QCOMPARE(server.requestCount(QStringLiteral("/updater.php")), 6);
}

// An answer that arrives but is not a success, or is not JSON, is not retried: each takes one
// request.
void QueueProtocolTest::doesNotRetryAnAnswerThatIsNotSuccess()
{
    TestHttpServer server;
    server.route(QStringLiteral("/updater.php"), answer(200, QByteArray(R"({"success":"true"})")));

    QJsonObject response;
    QVERIFY(!requestUpdateQueue(server.baseUrl(), false, 1, response));
    QCOMPARE(server.requestCount(QStringLiteral("/updater.php")), 1);

    server.route(QStringLiteral("/updater.php"), answer(200, QByteArray("not json at all")));
    // The request counts are cleared so the second check counts only the new call.
    server.clearRequests();
    QVERIFY(!requestUpdateQueue(server.baseUrl(), false, 1, response));
    QCOMPARE(server.requestCount(QStringLiteral("/updater.php")), 1);
}

// Builds main with a QCoreApplication, since no GUI is needed.
QTEST_GUILESS_MAIN(QueueProtocolTest)
#include "tst_queueprotocol.moc"
