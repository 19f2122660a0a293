/*
 * Checks that news markup reads pictures only from the news folder or the application's resources.
 * initTestCase builds a temporary news folder, a canary folder beside it holding a picture and a
 * style sheet, and makes the news folder the working directory. Each hostile row is first rendered
 * raw while inotify watches the canary folder, to show the read really happens. Then
 * newsMarkupFetches must flag the row, and the output of sanitizeNewsMarkup and safeNewsMarkup
 * must name only allowed fetches and open nothing when rendered. Further tests cover kept
 * pictures, the whole window, slide captions, and markup with no pictures, which must come back
 * unchanged.
 */
#include "LauncherTestSupport.h"

#include "launcher/NewsMarkup.h"
#include "update/UpdateState.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextDocument>

#ifdef Q_OS_LINUX
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace {

// Draws a solid image and encodes it as PNG into the byte array through a QBuffer, so the result
// is a real picture file that a label can decode.
QByteArray picture(const QColor &colour, const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Tells which files of one folder anybody opened or read since the watch began: what the document
// really loaded, whichever way it went (its resource loader or Qt's direct picture loading).
class OpenWatch
{
public:
    explicit OpenWatch(const QString &folder)
    {
#ifdef Q_OS_LINUX
        // The non-blocking descriptor lets opened() stop reading when the queue is empty instead
        // of waiting for another event. If the call fails, fd stays -1, isValid() is false and the
        // tests skip.
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0)
            watch = inotify_add_watch(fd, QFile::encodeName(folder).constData(), IN_OPEN | IN_ACCESS);
#else
        // On other platforms fd stays -1, so isValid() is false and every test that needs the
        // watch is skipped.
        Q_UNUSED(folder);
#endif
    }
    ~OpenWatch()
    {
#ifdef Q_OS_LINUX
        if (fd >= 0)
            close(fd);
#endif
    }
    bool isValid() const
    {
        // Both the inotify instance and the folder watch must exist. Without the watch a read
        // would return nothing and an empty list would pass for "nothing opened".
        return fd >= 0 && watch >= 0;
    }

    // Drains all events queued since construction or the previous call, so each call reports only
    // the newer opens. Names appear once each, in the order first seen.
    QStringList opened()
    {
        QStringList names;
#ifdef Q_OS_LINUX
        // The alignment makes the reinterpret_cast below valid. The buffer holds several event
        // records per read.
        alignas(inotify_event) char buffer[8192];
        // Repeats until read returns -1, which the non-blocking descriptor does once the queue is
        // empty, or 0.
        for (ssize_t size; (size = read(fd, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + size;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                // Events with len 0 concern the watched folder itself, not a file in it, so they
                // carry no name. The name is NUL-padded up to len bytes.
                if (event->len > 0 && !names.contains(QFile::decodeName(event->name)))
                    names.append(QFile::decodeName(event->name));
                // Each record is the fixed header followed by len bytes of name, so this steps to
                // the next record.
                at += sizeof(inotify_event) + event->len;
            }
        }
#endif
        return names;
    }

private:
    int fd = -1;
    int watch = -1;
};

// Shows markup in a rich-text label as the news panel does and paints it, so every picture it
// names is loaded.
void render(const QString &markup)
{
    QLabel label;
    label.setTextFormat(Qt::RichText);
    label.setWordWrap(true);
    label.setText(markup);
    // A fixed width gives the word-wrapped label a layout, and grab() paints it off screen, which
    // is when pictures are fetched.
    label.resize(400, 300);
    label.grab();
}

// A picture in the application's resources: sanitizing must keep it, and it lies outside both
// watched folders.
const QString resourcePicture = QStringLiteral(":/icons/closebutton.png");

} // namespace

class NewsMarkupTest : public QObject
{
    Q_OBJECT

private:
    // Temporary root holding data/news and outside. It is removed with the test object.
    QTemporaryDir dir;
    QString newsFolder;
    QString outside; // a canary folder beside the news folder
    // Absolute path of the canary picture. Any open of a file in its folder means markup escaped
    // the news folder.
    QString canary;

    // %N = news folder, %O = canary folder, %C = canary picture (absolute paths).
    QString expand(QString markup) const
    {
        // Works on the by-value copy. For example, "<img src=\"%C\">" becomes "<img
        // src=\"<tmp>/outside/canary.png\">".
        return markup.replace(QLatin1String("%N"), newsFolder)
            .replace(QLatin1String("%O"), outside)
            .replace(QLatin1String("%C"), canary);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
        newsFolder = dir.path() + QStringLiteral("/data/news");
        outside = dir.path() + QStringLiteral("/outside");
        canary = outside + QStringLiteral("/canary.png");
        // mkpath also creates data/news itself, and the img subfolder gives the subfolder and
        // climb rows something to resolve.
        QVERIFY(QDir().mkpath(newsFolder + QStringLiteral("/img")));
        QVERIFY(QDir().mkpath(outside));
        // Writes three identical red 8x8 PNGs: the canary, pic.png in the news folder, and
        // img/pic.png in its subfolder.
        for (const QString &file :
            { canary, newsFolder + QStringLiteral("/pic.png"), newsFolder + QStringLiteral("/img/pic.png") }) {
            QFile out(file);
            QVERIFY2(out.open(QIODevice::WriteOnly), qPrintable(out.errorString()));
            out.write(picture(Qt::red, QSize(8, 8)));
        }
        QFile css(outside + QStringLiteral("/canary.css"));
        QVERIFY2(css.open(QIODevice::WriteOnly), qPrintable(css.errorString()));
        // The style sheet points back at the canary, so following an import or link makes the
        // label read inside the canary folder.
        css.write("p { background-image: url(" + QFile::encodeName(canary) + "); }");
        // Relative names used to resolve against the working directory: from the news folder a
        // "../" climb reached the canary.
        QVERIFY(QDir::setCurrent(newsFolder));
    }

    // Each row names the canary, or an outside place, through a different spelling.
    // loadedUnsanitized is false where the label gives no observable read in the canary folder
    // (UNC, http, data, backslash climb, tool tip). Those rows still have to be flagged by the
    // probe.
    void dropsPicturesFromOutsideTheNewsFolder_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<bool>("loadedUnsanitized"); // the fixture reads the canary without the mend

        QTest::newRow("img_absolute_path") << "<p>a<img src=\"%C\">b</p>" << true;
        QTest::newRow("img_absolute_unquoted") << "<img src=%C>" << true;
        QTest::newRow("img_file_url") << "<img src=\"file://%C\">" << true;
        QTest::newRow("img_file_url_upper_case") << "<IMG SRC='FILE://%C'>" << true;
        QTest::newRow("img_source_attribute") << "<img source=\"%C\">" << true;
        // Both the attribute name and the leading slash are written as numeric character
        // references.
        QTest::newRow("img_entity_spelled") << "<img s&#114;c=\"&#47;%C\">" << true;
        QTest::newRow("img_unc_backslashes") << "<img src=\"\\\\127.0.0.1\\share\\canary.png\">" << false;
        QTest::newRow("img_unc_slashes") << "<img src=\"//127.0.0.1/share/canary.png\">" << false;
        QTest::newRow("img_file_url_unc") << "<img src=\"file://127.0.0.1/share/canary.png\">" << false;
        QTest::newRow("img_http") << "<img src=\"http://127.0.0.1:9/canary.png\">" << false;
        QTest::newRow("img_data_scheme") << "<img src=\"data:image/png;base64,AAAA\">" << false;
        // Resolved against the working directory, the news folder, this climbs two levels to the
        // canary.
        QTest::newRow("img_relative_climb") << "<img src=\"../../outside/canary.png\">" << true;
        QTest::newRow("img_encoded_climb") << "<img src=\"%2e%2e/%2e%2e/outside/canary.png\">" << true;
        QTest::newRow("img_backslash_climb") << "<img src=\"..\\..\\outside\\canary.png\">" << false;
        // The first src is allowed and the second points outside, so a sanitizer that checks only
        // one occurrence would miss it.
        QTest::newRow("img_duplicate_source") << "<img src=\"pic.png\" src=\"%C\">" << true;
        QTest::newRow("body_background") << "<body background=\"%C\"><p>x</p></body>" << true;
        QTest::newRow("table_background") << "<table background=\"%C\"><tr><td>x</td></tr></table>" << true;
        QTest::newRow("td_background") << "<table><tr><td background=\"%C\">x</td></tr></table>" << true;
        QTest::newRow("th_background") << "<table><tr><th background='file://%C'>x</th></tr></table>" << true;
        QTest::newRow("tr_background") << "<table><tr background=\"%C\"><td>x</td></tr></table>" << true;
        QTest::newRow("css_background_image") << "<p style=\"background-image: url(%C)\">x</p>" << true;
        QTest::newRow("css_background_shorthand")
            << "<p style=\"background: #fff url('file://%C') no-repeat\">x</p>" << true;
        // A CSS escape inside the function name.
        QTest::newRow("css_url_escaped") << "<p style=\"background-image: u\\72l(%C)\">x</p>" << true;
        QTest::newRow("css_url_entity") << "<p style=\"background-image: &#117;rl(%C)\">x</p>" << true;
        QTest::newRow("css_relative_climb")
            << "<p style='background-image:url(../../outside/canary.png)'>x</p>" << true;
        QTest::newRow("style_block") << "<style>p { background-image: url(\"%C\"); }</style><p>x</p>" << true;
        QTest::newRow("style_block_with_comment")
            << "<style><!-- c -->p { background: url(%C); }</style><p>x</p>" << true;
        QTest::newRow("style_block_import") << "<style>@import url(%O/canary.css);</style><p>x</p>" << true;
        QTest::newRow("style_block_import_string") << "<style>@import \"%O/canary.css\";</style><p>x</p>" << true;
        QTest::newRow("link_style_sheet")
            << "<link rel=\"stylesheet\" type=\"text/css\" href=\"%O/canary.css\"><p>x</p>" << true;
        // Qt shows a title as a rich tool tip when the pointer rests on the text.
        QTest::newRow("tool_tip_picture") << "<p title=\"<img src='%C'>\">x</p>" << false;
    }

    // Nothing outside the news folder and the resources is read, by the label itself (watched on
    // the file system) nor by anything Qt's parser would still ask for (tool tips included).
    void dropsPicturesFromOutsideTheNewsFolder()
    {
        QFETCH(QString, markup);
        QFETCH(bool, loadedUnsanitized);
        markup = expand(markup);

        // Created before the raw render so that render's reads are queued.
        OpenWatch watch(outside);
        if (!watch.isValid())
            QSKIP("no inotify here: cannot tell which files a label reads");
        render(markup);
        // This call also empties the queue, so the check at the end sees only reads caused by the
        // sanitized render.
        const QStringList openedRaw = watch.opened();
        if (loadedUnsanitized)
            QVERIFY2(!openedRaw.isEmpty(), "the fixture does not reproduce the read");

        // The probe must report at least one rejected name for every row, including rows the file
        // watch cannot observe.
        const QStringList rawFetches = newsMarkupFetches(markup);
        QVERIFY2(std::any_of(rawFetches.cbegin(), rawFetches.cend(),
                     [this](const QString &name) { return !isNewsFetchAllowed(name, newsFolder); }),
            qPrintable(QStringLiteral("the probe misses the fetch: ") + rawFetches.join(QLatin1Char(' '))));

        // Every name the sanitized markup would still fetch must pass isNewsFetchAllowed.
        // safeNewsMarkup must give the same text.
        const QString sanitized = sanitizeNewsMarkup(markup, newsFolder);
        for (const QString &name : newsMarkupFetches(sanitized))
            QVERIFY2(isNewsFetchAllowed(name, newsFolder), qPrintable(name + QStringLiteral(" in ") + sanitized));
        QCOMPARE(safeNewsMarkup(markup, newsFolder), sanitized);

        render(sanitized);
        QCOMPARE(watch.opened(), QStringList());
    }

    // The expected column is the exact sanitized text. read lists the names the watch sees in the
    // news folder when the label renders. The subfolder rows list nothing because the watch does
    // not reach into img.
    void keepsPicturesOfTheNewsFolderAndResources_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("read"); // files of the news folder the label opens

        // Kept relative names are rewritten to absolute file URLs like this one, so they no longer
        // depend on the working directory.
        const QString pic = QUrl::fromLocalFile(newsFolder + QStringLiteral("/pic.png")).toString();
        const QString sub = QUrl::fromLocalFile(newsFolder + QStringLiteral("/img/pic.png")).toString();
        QTest::newRow("relative") << "<p><img src=\"pic.png\" width=8></p>"
                                  << "<p><img src=\"" + pic + "\" width=8></p>" << QStringList({ "pic.png" });
        QTest::newRow("subfolder unquoted") << "<img src=img/pic.png>"
                                            << "<img src=\"" + sub + "\">" << QStringList();
        QTest::newRow("climb that stays inside") << "<img src='img/../pic.png'>"
                                                 << "<img src=\"" + pic + "\">" << QStringList({ "pic.png" });
        QTest::newRow("td background") << "<table><tr><td background=\"pic.png\">x</td></tr></table>"
                                       << "<table><tr><td background=\"" + pic + "\">x</td></tr></table>"
                                       << QStringList({ "pic.png" });
        // The url() argument comes back in double quotes, written as &quot; because the style
        // attribute is itself double-quoted.
        QTest::newRow("css url") << "<p style=\"color:red; background-image: url('pic.png')\">x</p>"
                                 << "<p style=\"color:red; background-image: url(&quot;" + pic + "&quot;)\">x</p>"
                                 << QStringList({ "pic.png" });
        QTest::newRow("resource") << "<img src=\"" + resourcePicture + "\">"
                                  << "<img src=\"" + resourcePicture + "\">" << QStringList();
        // A qrc URL is normalised to the ':' resource path form.
        QTest::newRow("qrc url") << "<img src=\"qrc" + resourcePicture + "\">"
                                 << "<img src=\"" + resourcePicture + "\">" << QStringList();
    }

    // Pictures of the news folder are read from there whatever the working directory; resources stay.
    void keepsPicturesOfTheNewsFolderAndResources()
    {
        QFETCH(QString, markup);
        QFETCH(QString, expected);
        QFETCH(QStringList, read);

        const QString sanitized = sanitizeNewsMarkup(markup, newsFolder);
        QCOMPARE(sanitized, expected);
        QCOMPARE(safeNewsMarkup(markup, newsFolder), expected);
        const QStringList fetches = newsMarkupFetches(sanitized);
        // Every row must still name a fetch, so an empty result cannot pass by dropping the
        // picture.
        QVERIFY(!fetches.isEmpty());
        for (const QString &name : fetches)
            QVERIFY2(isNewsFetchAllowed(name, newsFolder), qPrintable(name));

        QVERIFY(QDir::setCurrent(outside));
        OpenWatch watch(newsFolder);
        if (!watch.isValid())
            QSKIP("no inotify here: cannot tell which files a label reads");
        render(sanitized);
        QVERIFY(QDir::setCurrent(newsFolder));
        QStringList opened = watch.opened();
        opened.sort();
        QCOMPARE(opened, read);
    }

    // The window end to end: body, title and date of a news file naming the canary read nothing
    // outside the news folder, and a picture beside the news file still shows.
    void windowReadsNoPictureOutsideTheNewsFolder()
    {
        // Empty service link plus a hook that returns false: with an empty address the window
        // wires no worker, so no update runs during the test.
        DataFolderFixture data;
        VexelQuillmere::setServiceLinkForTesting([]() { return QString(); });
        VexelQuillmere::setWorkerHookForTesting([](QThread *, UpdaterWorker *) { return false; });
        setUpdateIncomplete(false);
        data.writeFile(data.path() + QStringLiteral("/news/own.png"), picture(Qt::blue, QSize(6, 6)));
        const QByteArray canaryUrl = QUrl::fromLocalFile(canary).toEncoded();
        // The title and date attributes carry escaped markup naming the canary by URL and by path.
        // The CDATA body names the canary and own.png, which is relative to the news folder.
        data.writeNews("<r><news><topic title=\"&lt;b&gt;T&lt;/b&gt;&lt;img src='" + canaryUrl
            + "'&gt;\" date=\"&lt;img src='" + QFile::encodeName(canary)
            + "'&gt;01/01/2024\"><![CDATA[<p>corpo<img src=\"" + canaryUrl
            + "\"><img src=\"own.png\"></p>]]></topic></news></r>");

        OpenWatch outsideWatch(outside);
        OpenWatch newsWatch(data.path() + QStringLiteral("/news"));
        if (!outsideWatch.isValid() || !newsWatch.isValid())
            QSKIP("no inotify here: cannot tell which files a label reads");
        {
            VexelQuillmere window;
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // Painting makes the labels fetch their pictures, so the watches see real reads.
            window.grab();
            QLabel *body = widget<QScrollArea>(window, "renderNews")->widget()->findChild<QLabel *>();
            QVERIFY(body);
            // The canary picture keeps its tag but loses its src. own.png becomes an absolute file
            // URL into the news folder.
            QCOMPARE(body->text(),
                QStringLiteral("<p>corpo<img ><img src=\"")
                    + QUrl::fromLocalFile(data.path() + QStringLiteral("/news/own.png")).toString()
                    + QStringLiteral("\"></p>"));
            const QWidget *row = widget<QScrollArea>(window, "renderAllXML")->widget()->findChild<QWidget *>();
            const auto labels = row->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
            QCOMPARE(labels.at(0)->text(), QStringLiteral("<b>T</b><img >"));
            QCOMPARE(labels.at(1)->text(), QStringLiteral("<img >01/01/2024"));
        }
        // The window was destroyed at the end of the block above, so reads during teardown are
        // counted before the hooks are cleared and the watches read.
        VexelQuillmere::setServiceLinkForTesting({});
        VexelQuillmere::setWorkerHookForTesting({});
        QCOMPARE(outsideWatch.opened(), QStringList());
        QVERIFY(newsWatch.opened().contains(QStringLiteral("own.png")));
    }

    // A slide's label is text and its link reaches the label's click unchanged, whatever they hold.
    void slideLabelAndLinkStayText_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("clicked");
        // Markup characters in the label must show as text. The link's characters must reach the
        // anchor unchanged.
        QTest::newRow("markup characters") << "<b>Evento</b> \"A\" & <img src='/etc/x.png'>"
                                           << "https://quillmere.invalid/?a=<1>&b=\"2\"&amp;c"
                                           << "https://quillmere.invalid/?a=<1>&b=\"2\"&amp;c";
        QTest::newRow("quote leaving the attribute") << "Torneio"
                                                     << "https://quillmere.invalid/x'><img src='/etc/x.png'>\\"
                                                     << "https://quillmere.invalid/x%27><img src=%27/etc/x.png%27>%5C";
    }

    void slideLabelAndLinkStayText()
    {
        QFETCH(QString, label);
        QFETCH(QString, link);
        QFETCH(QString, clicked);
        DataFolderFixture data;
        VexelQuillmere::setServiceLinkForTesting([]() { return QString(); });
        VexelQuillmere::setWorkerHookForTesting([](QThread *, UpdaterWorker *) { return false; });
        setUpdateIncomplete(false);
        data.writeFile(data.path() + QStringLiteral("/news/s.png"), picture(Qt::red, QSize(10, 10)));
        // HTML-escaping lets the XML attribute parse back to exactly the raw label and link
        // strings.
        data.writeNews("<r><hotNews><topic img=\"s.png\" label=\"" + label.toHtmlEscaped().toUtf8() + "\" link=\""
            + link.toHtmlEscaped().toUtf8() + "\"/></hotNews></r>");
        {
            VexelQuillmere window;
            auto *caption = widget<QLabel>(window, "lblInfoSlides");
            QTextDocument shown;
            // Parsing the caption back: the plain text must equal the label, and the first
            // fragment's anchor is what a click would deliver.
            shown.setHtml(caption->text());
            QCOMPARE(shown.toPlainText(), label);
            QCOMPARE(shown.begin().begin().fragment().charFormat().anchorHref(), clicked);
            // The img inside the label is text, so the caption names no fetch at all.
            QCOMPARE(newsMarkupFetches(caption->text()), QStringList());
        }
        VexelQuillmere::setServiceLinkForTesting({});
        VexelQuillmere::setWorkerHookForTesting({});
    }

    // Rows with no picture reference, including broken markup and a comment that names one. All
    // three functions must return each row byte for byte.
    void leavesMarkupWithoutPicturesAlone_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::newRow("plain text") << "Festival de Inverno começou!";
        QTest::newRow("demo body") << "<h2>Festival de Inverno</h2>\n<p>A neve chegou a Quillmere. Participe dos "
                                      "eventos diários.</p>\n<p>Esta atualização traz o pacote <b>neve.pak</b>.</p>";
        QTest::newRow("link and styles")
            << "<p style='color:#ff0; font-size:16px' align=center><a href=\"https://quillmere.invalid/?a=1&amp;b=2\" "
               "title=\"Abrir\">x</a> &lt;3 &amp; &nbsp;</p>";
        QTest::newRow("style block") << "<style>p { color: red; }</style><p>x</p>";
        QTest::newRow("table") << "<table border=1 bgcolor=#222><tr><td width=50%>a</td></tr></table>";
        QTest::newRow("broken markup") << "<p <img <<>> &#; &; </b></p";
        QTest::newRow("comment naming a picture") << "<!-- <img src=\"/etc/x.png\"> --><p>x</p>";
    }

    void leavesMarkupWithoutPicturesAlone()
    {
        QFETCH(QString, markup);
        QCOMPARE(sanitizeNewsMarkup(markup, newsFolder), markup);
        QCOMPARE(safeNewsMarkup(markup, newsFolder), markup);
        QCOMPARE(safeNewsLabelText(markup, newsFolder), markup);
    }
};

QTEST_MAIN(NewsMarkupTest)
#include "tst_newsmarkup.moc"
