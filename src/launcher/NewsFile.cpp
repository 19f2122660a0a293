/*
 * Reads the launcher's news XML into slide and news lists. readNewsFile opens the file and hands
 * its bytes and folder to parseNewsFile, which parses the DOM once. It then takes the first
 * "hotNews" section's topics as slides and the first "news" section's topics as news items, sorted
 * newest first. A file that cannot be opened or parsed yields only a status.
 */
#include "launcher/NewsFile.h"

#include <QDate>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// Expects day, month and four-digit year separated by slashes; any other layout gives an invalid
// QDate, which the sort treats as undated.
QDate newsDate(const NewsItem &item)
{
    return QDate::fromString(item.date, QStringLiteral("dd/MM/yyyy"));
}

// The "topic" elements at any depth below the first element named section; none without one.
QDomNodeList topicsOf(const QDomDocument &document, const QString &section)
{
    const QDomNodeList sections = document.elementsByTagName(section);
    if (sections.isEmpty())
        return QDomNodeList();
    return sections.at(0).toElement().elementsByTagName(QStringLiteral("topic"));
}

QList<SlideItem> readSlides(const QDomDocument &document, const QString &pictureFolder)
{
    QList<SlideItem> slides;
    const QDomNodeList topics = topicsOf(document, QStringLiteral("hotNews"));
    const QString base = pictureFolder + QLatin1Char('/');
    for (int i = 0; i < topics.size(); ++i) {
        const QDomElement topic = topics.at(i).toElement();
        // The picture path is the folder plus the "img" attribute as written; a missing attribute
        // gives an empty string.
        slides.append({ base + topic.attribute(QStringLiteral("img")), topic.attribute(QStringLiteral("label")),
            topic.attribute(QStringLiteral("link")) });
    }
    return slides;
}

QList<NewsItem> readNews(const QDomDocument &document)
{
    QList<NewsItem> news;
    const QDomNodeList topics = topicsOf(document, QStringLiteral("news"));
    for (int i = 0; i < topics.size(); ++i) {
        const QDomElement topic = topics.at(i).toElement();
        // Only a CDATA section that is the topic's very first child becomes the body; any other
        // first child leaves the body empty.
        const QDomNode first = topic.firstChild();
        news.append({ topic.attribute(QStringLiteral("title")), topic.attribute(QStringLiteral("date")),
            first.isCDATASection() ? first.toCDATASection().data() : QString() });
    }
    // An invalid date is earlier than every valid one, so such items go last.
    std::sort(news.begin(), news.end(), [](const NewsItem &a, const NewsItem &b) {
        const QDate da = newsDate(a);
        const QDate db = newsDate(b);
        // This keeps a strict weak order: an undated item never precedes anything, and a dated
        // item always precedes an undated one. std::sort is not stable, so items sharing a date,
        // and undated ones, may come out in any order.
        if (!da.isValid())
            return false;
        if (!db.isValid())
            return true;
        return da > db;
    });
    return news;
}

} // namespace

NewsFile readNewsFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        NewsFile unread;
        unread.status = NewsFileStatus::CannotOpen;
        return unread;
    }
    // Picture names are resolved against the absolute folder holding the file, so a relative path
    // still yields absolute slide images.
    return parseNewsFile(file.readAll(), QFileInfo(path).absolutePath());
}

NewsFile parseNewsFile(const QByteArray &content, const QString &pictureFolder)
{
    NewsFile result;
    QDomDocument document;
    if (!document.setContent(content)) {
        result.status = NewsFileStatus::Malformed;
        return result;
    }
    result.slides = readSlides(document, pictureFolder);
    result.news = readNews(document);
    return result;
}
