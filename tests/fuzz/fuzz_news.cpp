// The news file: the XML reader that turns it into slides and news, and the markup sanitising that
// every title, date and body passes before a label shows it. Whatever the file holds, what reaches a
// label may make Qt read pictures only from the news folder or the program's resources.

#include "FuzzCheck.h"

#include "launcher/NewsFile.h"
#include "launcher/NewsMarkup.h"

#include <QGuiApplication>
#include <QStringList>
#include <QTextDocument>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

const QString newsFolder = QStringLiteral("/fuzz/launcher/data/news");

void checkShown(const QString &shown, const QString &source)
{
    const QStringList fetches = newsMarkupFetches(shown);
    for (const QString &name : fetches)
        FUZZ_CHECK(isNewsFetchAllowed(name, newsFolder), name + QStringLiteral(" fetched for ") + source);
}

void checkMarkup(const QString &markup)
{
    checkShown(safeNewsMarkup(markup, newsFolder), markup);
}

void checkLabel(const QString &text)
{
    const QString shown = safeNewsLabelText(text, newsFolder);
    if (Qt::mightBeRichText(shown))
        checkShown(shown, text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Qt's rich text needs a GUI application; no window is ever shown.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_news";
    static char *argv[] = { name, nullptr };
    // Left alive to the end, still reachable: a static object's destructor would run after Qt's own
    // statics are gone.
    static QGuiApplication *application = new QGuiApplication(argc, argv);
    Q_UNUSED(application);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const NewsFile file = parseNewsFile(bytes, newsFolder);
    if (file.status != NewsFileStatus::Read) {
        FUZZ_CHECK(file.news.isEmpty() && file.slides.isEmpty(), QStringLiteral("items from an unread file"));
        // Most mutations break the XML; the bytes then still serve as markup.
        checkMarkup(QString::fromUtf8(bytes));
        return 0;
    }
    for (const SlideItem &slide : file.slides) {
        FUZZ_CHECK(slide.image.startsWith(newsFolder + QLatin1Char('/')), slide.image);
        checkLabel(slide.label);
    }
    for (const NewsItem &item : file.news) {
        checkLabel(item.title);
        checkLabel(item.date);
        checkMarkup(item.body);
    }
    return 0;
}
