#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One news topic of the news file.
struct NewsItem
{
    QString title;
    QString date; // shown as written; parsed only for sorting
    QString body; // rich text
};

// One highlighted topic of the slideshow.
struct SlideItem
{
    QString image; // absolute path
    QString label;
    QString link;
};

enum class NewsFileStatus {
    Read,
    CannotOpen,
    Malformed, // not well-formed XML
};

// What the news file holds. On any status but Read both lists are empty.
struct NewsFile
{
    NewsFileStatus status = NewsFileStatus::Read;
    QList<SlideItem> slides; // the first "hotNews" section's topics, in document order
    QList<NewsItem> news; // the first "news" section's topics, newest first; undated ones last
};

// Reads the news file at path; slide pictures are named relative to its folder.
NewsFile readNewsFile(const QString &path);

// The same from the file's bytes, whatever their source; pictureFolder is the absolute folder the
// slides' "img" names are relative to, without a trailing slash.
NewsFile parseNewsFile(const QByteArray &content, const QString &pictureFolder);
