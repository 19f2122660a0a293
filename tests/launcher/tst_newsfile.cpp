/*
 * Checks the news reader against a table of files: the demo script's news file plus hand-written
 * cases for missing, broken and odd content. Each row writes its bytes into a temporary news
 * folder and reads them through readNewsFile by path and, when the file exists, again through
 * parseNewsFile on the same bytes and folder, expecting the same status and records both times.
 * Records are flattened to "a|b|c" strings so a whole list compares in one QCOMPARE, with the
 * picture folder replaced by a mark because the temporary path differs on each run.
 */
#include "launcher/NewsFile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Lets NewsFileStatus be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(NewsFileStatus)

namespace {

// Stands for the picture folder in the expected slides.
const QString folderMark = QStringLiteral("<folder>");

// The news file scripts/demo writes: the lines of its here-document.
QByteArray demoNewsFile()
{
    QFile script(QStringLiteral(QUILLMERE_DEMO_SCRIPT));
    // An unreadable script yields empty bytes, which readsTheNewsFile_data turns into a failure
    // instead of a silently empty row.
    if (!script.open(QIODevice::ReadOnly))
        return QByteArray();
    const QList<QByteArray> lines = script.readAll().split('\n');
    QByteArray content;
    bool inside = false;
    for (const QByteArray &line : lines) {
        // The here-document's opening line is not kept; keeping starts with the line after it.
        if (line.startsWith("cat >\"$news/news-content.xml\" <<'XML'")) {
            inside = true;
            continue;
        }
        // The terminator line ends the content; each kept line gets back the newline that split
        // removed.
        if (inside && line == "XML")
            return content;
        if (inside)
            content += line + '\n';
    }
    // No terminator found is treated like an unreadable script.
    return QByteArray();
}

// A copy is made because QString::replace changes the string in place. Example: folder "/t/news"
// and image "/t/news/b.png" with no label or link give "<folder>/b.png||".
QStringList slideTexts(const QList<SlideItem> &slides, const QString &folder)
{
    QStringList texts;
    for (const SlideItem &slide : slides)
        texts.append(QString(slide.image).replace(folder, folderMark) + QLatin1Char('|') + slide.label
            + QLatin1Char('|') + slide.link);
    return texts;
}

// Kept in the reader's order, so the order of the news is part of every comparison.
QStringList newsTexts(const QList<NewsItem> &news)
{
    QStringList texts;
    for (const NewsItem &item : news)
        texts.append(item.title + QLatin1Char('|') + item.date + QLatin1Char('|') + item.body);
    return texts;
}

} // namespace

class NewsFileTest : public QObject
{
    Q_OBJECT

private slots:
    // In the ordering row, Março (03/03) comes first although it is nested in a group and last in
    // the file, then Fevereiro and Janeiro; "Sem data", with a year-first date, goes after all of
    // them. The second hotNews and news sections are ignored, so Ignorado and Segunda never
    // appear.
    void readsTheNewsFile_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<NewsFileStatus>("status");
        QTest::addColumn<QStringList>("slides");
        // Traced for the missing-attributes row: plain text and a CDATA after an element both give
        // an empty body, while Corpo's CDATA after whitespace still counts as first; Dia 31 de
        // fevereiro sorts after 01/01/2024 because 31/02 is no date.
        QTest::addColumn<QStringList>("news");

        const QByteArray demo = demoNewsFile();
        // Without the demo content, the first row would test an empty file under the wrong status.
        QVERIFY2(!demo.isEmpty(), "no news file found in " QUILLMERE_DEMO_SCRIPT);
        QTest::newRow("demo")
            << true << demo << NewsFileStatus::Read
            << QStringList({ "<folder>/slide-inverno.png|Festival de Inverno|https://quillmere.invalid/inverno",
                   "<folder>/slide-mapas.png|Novos mapas no Vale|https://quillmere.invalid/mapas",
                   "<folder>/slide-torneio.png|Torneio semanal|https://quillmere.invalid/torneio" })
            << QStringList({ QString::fromUtf8("Festival de Inverno começou!|16/12/2026|<h2>Festival de Inverno</h2>\n"
                                               "<p>A neve chegou a Quillmere. Participe dos eventos diários e ganhe "
                                               "recompensas exclusivas.</p>\n<p>Esta atualização traz o pacote "
                                               "<b>neve.pak</b> e o mapa do Vale revisado.</p>"),
                   QString::fromUtf8("Manutenção programada|10/12/2026|<p>Os servidores ficarão em manutenção na "
                                     "quinta-feira, das 03h às 05h (horário de Brasília).</p>"),
                   QString::fromUtf8("Bem-vindo ao launcher de demonstração|01/12/2026|<p>Este launcher fala com um "
                                     "servidor de atualização local. Depois da atualização, escolha DirectX ou "
                                     "OpenGL e clique em Jogar.</p>") });

        // CannotOpen only comes from the path reader; the test skips parseNewsFile here because
        // there are no bytes.
        QTest::newRow("missing file") << false << QByteArray() << NewsFileStatus::CannotOpen << QStringList()
                                      << QStringList();
        // Empty bytes are Malformed, unlike "<content/>", which reads with nothing in it.
        QTest::newRow("empty file") << true << QByteArray() << NewsFileStatus::Malformed << QStringList()
                                    << QStringList();
        QTest::newRow("unclosed element") << true << QByteArray("<root><news><topic title='x'></news>")
                                          << NewsFileStatus::Malformed << QStringList() << QStringList();
        // Text after the root discards the whole file, including the complete topic before it.
        QTest::newRow("text after the root")
            << true << QByteArray("<r><news><topic title='x' date='01/01/2024'/></news></r>trailing")
            << NewsFileStatus::Malformed << QStringList() << QStringList();
        QTest::newRow("neither section") << true << QByteArray("<content/>") << NewsFileStatus::Read << QStringList()
                                         << QStringList();
        // Topics directly under the root belong to neither hotNews nor news and are ignored.
        QTest::newRow("topics outside both sections")
            << true << QByteArray("<r><topic img='a.png' title='T' date='01/01/2024'/></r>") << NewsFileStatus::Read
            << QStringList() << QStringList();

        // Missing attributes read as empty; a body is only a CDATA section that comes first. A day
        // that does not exist is no date.
        QTest::newRow("missing attributes and bodies")
            << true
            << QByteArray("<r><hotNews><topic/><topic img='b.png'/></hotNews><news>\n"
                          "  <topic date='02/01/2024'>plain text</topic>\n"
                          "  <topic title='Elemento' date='03/01/2024'><p/><![CDATA[late]]></topic>\n"
                          "  <topic title='Vazio' date='04/01/2024'/>\n"
                          "  <topic title='Dia 31 de fevereiro' date='31/02/2024'><![CDATA[inv]]></topic>\n"
                          "  <topic title='Corpo' date='01/01/2024'>\n    <![CDATA[<p>x</p>]]>\n  </topic>\n"
                          "</news></r>")
            << NewsFileStatus::Read << QStringList({ "<folder>/||", "<folder>/b.png||" })
            << QStringList({ "Vazio|04/01/2024|", "Elemento|03/01/2024|", "|02/01/2024|", "Corpo|01/01/2024|<p>x</p>",
                   "Dia 31 de fevereiro|31/02/2024|inv" });

        // Newest first; a date that is not day/month/year goes last; only the first section of each
        // kind counts, topics nested deeper inside it included.
        QTest::newRow("ordering and sections")
            << true
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n"
                          "  <hotNews><topic img='s0.png' label='Zero' link='https://quillmere.invalid/0'/>\n"
                          "    <x><topic img='sub/s1.png' label='Um' link='https://quillmere.invalid/1'/></x>\n"
                          "  </hotNews>\n"
                          "  <hotNews><topic img='s9.png' label='Ignorado' link='x'/></hotNews>\n"
                          "  <news>\n"
                          "    <topic title='Fevereiro' date='01/02/2024'><![CDATA[fev]]></topic>\n"
                          "    <topic title='Sem data' date='2024-03-03'><![CDATA[iso]]></topic>\n"
                          "    <topic title='Janeiro' date='15/01/2024'><![CDATA[jan]]></topic>\n"
                          "    <group><topic title='Mar\xC3\xA7o' date='03/03/2024'><![CDATA[mar]]></topic></group>\n"
                          "  </news>\n"
                          "  <news><topic title='Segunda' date='01/01/2030'><![CDATA[ignored]]></topic></news>\n"
                          "</root>")
            << NewsFileStatus::Read
            << QStringList({ "<folder>/s0.png|Zero|https://quillmere.invalid/0",
                   "<folder>/sub/s1.png|Um|https://quillmere.invalid/1" })
            << QStringList({ QString::fromUtf8("Março|03/03/2024|mar"), "Fevereiro|01/02/2024|fev",
                   "Janeiro|15/01/2024|jan", "Sem data|2024-03-03|iso" });
    }

    // The file by its path and the same bytes by themselves give the same records.
    void readsTheNewsFile()
    {
        QFETCH(bool, present);
        QFETCH(QByteArray, content);
        QFETCH(NewsFileStatus, status);
        QFETCH(QStringList, slides);
        QFETCH(QStringList, news);

        QTemporaryDir dir;
        QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
        // The news file lives in its own folder, which is the folder that slide paths are masked
        // with.
        const QString folder = dir.path() + QStringLiteral("/news");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/news-content.xml");
        if (present) {
            QFile file(path);
            QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
            QCOMPARE(file.write(content), qint64(content.size()));
        }

        const NewsFile read = readNewsFile(path);
        QCOMPARE(read.status, status);
        // The path reader's slides match under the same mask, so it takes the picture folder from
        // the file's own folder.
        QCOMPARE(slideTexts(read.slides, folder), slides);
        QCOMPARE(newsTexts(read.news), news);

        // A missing file has no bytes to give parseNewsFile.
        if (!present)
            return;
        // Passing the same folder must reproduce the path reader's status, slides and news
        // exactly.
        const NewsFile parsed = parseNewsFile(content, folder);
        QCOMPARE(parsed.status, status);
        QCOMPARE(slideTexts(parsed.slides, folder), slides);
        QCOMPARE(newsTexts(parsed.news), news);
    }
};

// Only the reader runs, so no GUI application is created.
QTEST_GUILESS_MAIN(NewsFileTest)
#include "tst_newsfile.moc"
