#pragma once

#include <QString>
#include <QStringList>

// News bodies, titles and captions come from a file the update server can replace. Qt's rich text
// reads every picture and style sheet it names, from any path: a UNC name makes Windows log in to
// an outside host with the player's account. Pictures may therefore come only from the news folder
// (relative names) or the program's resources; everything else is dropped before a label sees it.

// Where a picture named in news markup may be read from: a relative name inside newsFolder (no
// climbing out) becomes that file's absolute file: URL, a resource (":/..." or "qrc:") its ":/" name;
// anything else (absolute paths, file: URLs, UNC names, other schemes) gives a null string.
QString newsPictureSource(const QString &name, const QString &newsFolder);

// The markup with every picture source rewritten by newsPictureSource or dropped: img "src" and
// "source", "background" attributes, CSS url() in style attributes and <style> blocks, style sheet
// imports (always dropped) and the markup of "title" attributes, which Qt shows as rich tool tips.
// Markup that names no picture comes back unchanged, character for character. Pure: no file is read.
QString sanitizeNewsMarkup(const QString &markup, const QString &newsFolder);

// Every picture and style sheet that Qt's rich text would read for markup, as Qt asks for them
// (tool tips' own markup included). Parses with a QTextDocument, so a QGuiApplication must exist.
QStringList newsMarkupFetches(const QString &markup);

// Whether a name from newsMarkupFetches lies inside newsFolder or the resources.
bool isNewsFetchAllowed(const QString &name, const QString &newsFolder);

// What a rich-text label shows for news markup: the sanitized markup, checked with Qt's own parser;
// should anything outside the news folder and the resources still be fetched, the plain text alone.
QString safeNewsMarkup(const QString &markup, const QString &newsFolder);

// The same for a label of automatic text format: text Qt would show as plain comes back as it is.
QString safeNewsLabelText(const QString &text, const QString &newsFolder);
