/*
 * Keeps news markup from making Qt's rich text read pictures or style sheets outside the news
 * folder and the resources. sanitizeNewsMarkup walks the markup with MarkupReader, which tokenises
 * tags as Qt's HTML reader does. It records replacements for picture attributes, styles, tool-tip
 * titles, link hrefs and style blocks, using newsPictureSource for names and sanitizeCss for CSS,
 * then splices them into the source. safeNewsMarkup loads the result into a FetchProbe, which only
 * notes requested names, and falls back to plain text if any name fails isNewsFetchAllowed.
 */
#include "launcher/NewsMarkup.h"

#include <QDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QUrl>
#include <QVector>

namespace {

// One attribute of a tag as Qt's HTML reader sees it: key lower-cased, value with its entities
// resolved; [start, end) is the whole attribute in the source, key to end of value.
struct Attribute
{
    QString key;
    QString value;
    int start = 0;
    int end = 0;
};

// Marks a span [start, end) of the source markup and what replaces it; empty text deletes the
// span.
struct Replacement
{
    int start;
    int end;
    QString text;
};

// Reads markup token by token the way Qt 5.15's QTextHtmlParser does (parseTag, parseWord,
// parseAttributes, parseEntity), so every attribute Qt will act on is found here as well.
class MarkupReader
{
public:
    explicit MarkupReader(const QString &text)
        : txt(text)
        , len(text.size())
    { }

    // This is a reference to the caller's string, which must outlive the reader. pos is the read
    // position: every parse method advances it, and sanitizeNewsMarkup reads it directly.
    const QString &txt;
    int pos = 0;
    const int len;

    // Compares the character lookahead places past pos with c; past the end it returns false
    // instead of reading out of range.
    bool hasPrefix(QChar c, int lookahead = 0) const { return pos + lookahead < len && txt.at(pos + lookahead) == c; }

    void eatSpace()
    {
        // Skips whitespace but stops at the paragraph separator, even though QChar counts it as a
        // space.
        while (pos < len && txt.at(pos).isSpace() && txt.at(pos) != QChar::ParagraphSeparator)
            ++pos;
    }

    // After "&". Only the entities that can spell markup matter here; any other name is kept as
    // written, which at worst makes a source look stranger than Qt reads it (the final check with
    // Qt's own parser covers that).
    QString parseEntity()
    {
        // recover is just past the '&'. On any failure pos goes back there and a lone '&' is
        // returned, so the name's characters are read again as plain text.
        const int recover = pos;
        int entityLen = 0;
        while (pos < len) {
            const QChar c = txt.at(pos++);
            // At most nine characters, ';' included, are read; a space or a longer run means no
            // entity. For "&quot;" five characters are read, entityLen is 4 and entity is "quot".
            // A name cut off by the end of text, such as a final "&amp", still matches.
            if (c.isSpace() || pos - recover > 9) {
                pos = recover;
                return QStringLiteral("&");
            }
            if (c == QLatin1Char(';'))
                break;
            ++entityLen;
        }
        const QString entity = txt.mid(recover, entityLen);
        static const struct
        {
            const char *name;
            char16_t value;
        } named[] = { { "amp", u'&' }, { "lt", u'<' }, { "gt", u'>' }, { "quot", u'"' }, { "apos", u'\'' } };
        for (const auto &entry : named)
            if (entity == QLatin1String(entry.name))
                return QString(QChar(entry.value));
        // "#60" is read as decimal and "#x3C" or "#X3C" as hexadecimal, both giving '<'. A bare
        // "#" has entityLen 1 and never gets here, so digits is never empty. Codes past 0xFFFF
        // become a surrogate pair.
        if (entityLen > 1 && entity.at(0) == QLatin1Char('#')) {
            QString digits = entity.mid(1);
            int base = 10;
            if (digits.at(0).toLower() == QLatin1Char('x')) {
                digits = digits.mid(1);
                base = 16;
            }
            bool ok = false;
            const uint code = digits.toUInt(&ok, base);
            if (ok) {
                if (QChar::requiresSurrogates(code)) {
                    const QChar pair[] = { QChar(QChar::highSurrogate(code)), QChar(QChar::lowSurrogate(code)) };
                    return QString(pair, 2);
                }
                return QString(QChar(char16_t(code)));
            }
        }
        pos = recover;
        return QStringLiteral("&");
    }

    // Reads one word at pos: a double-quoted string with entities resolved, a single-quoted string
    // taken literally, or an unquoted run. The closing quote is consumed, and an unterminated
    // quote runs to the end of the text.
    QString parseWord()
    {
        QString word;
        if (hasPrefix(QLatin1Char('"'))) {
            ++pos;
            while (pos < len) {
                const QChar c = txt.at(pos++);
                if (c == QLatin1Char('"'))
                    break;
                if (c == QLatin1Char('&'))
                    word += parseEntity();
                else
                    word += c;
            }
        } else if (hasPrefix(QLatin1Char('\''))) {
            // Qt resolves no entities here and lets a backslash keep a quote in.
            ++pos;
            while (pos < len) {
                const QChar c = txt.at(pos++);
                // The character before the quote is checked, so in 'it\'s' the backslash stays in
                // the word and the quote after it does not end the word.
                if (c == QLatin1Char('\'') && txt.at(pos - 2) != QLatin1Char('\\'))
                    break;
                word += c;
            }
        } else {
            while (pos < len) {
                const QChar c = txt.at(pos++);
                // An unquoted word ends before '>', "/>", '<', '=' or whitespace; pos steps back
                // so the caller sees the terminator. A '/' not followed by '>' stays in the word,
                // as in a/b.
                if (c == QLatin1Char('>') || (c == QLatin1Char('/') && hasPrefix(QLatin1Char('>')))
                    || c == QLatin1Char('<') || c == QLatin1Char('=') || c.isSpace()) {
                    --pos;
                    break;
                }
                if (c == QLatin1Char('&'))
                    word += parseEntity();
                else
                    word += c;
            }
        }
        return word;
    }

    // Reads key[=value] pairs until '>', '/', the end of text, or a token that yields no key, such
    // as a stray '='. A key without '=' gets the value "1". Pairs with an empty value, such as
    // src="", are left out of the list.
    QVector<Attribute> parseAttributes()
    {
        QVector<Attribute> attributes;
        while (pos < len) {
            eatSpace();
            if (hasPrefix(QLatin1Char('>')) || hasPrefix(QLatin1Char('/')))
                break;
            Attribute attribute;
            attribute.start = pos;
            attribute.key = parseWord().toLower();
            if (attribute.key.isEmpty())
                break;
            attribute.value = QStringLiteral("1");
            eatSpace();
            if (hasPrefix(QLatin1Char('='))) {
                ++pos;
                eatSpace();
                attribute.value = parseWord();
            }
            attribute.end = pos;
            if (!attribute.value.isEmpty())
                attributes.append(attribute);
        }
        return attributes;
    }

    // After "<!": a comment or a declaration, skipped whole.
    void skipExclamationTag()
    {
        // pos starts on '!'. For a comment, reading resumes after the next "-->", or at the end
        // when none follows; any other declaration is skipped through its first '>'.
        ++pos;
        if (hasPrefix(QLatin1Char('-'), 1) && hasPrefix(QLatin1Char('-'), 2)) {
            pos += 3;
            const int end = txt.indexOf(QLatin1String("-->"), pos);
            pos = end >= 0 ? end + 3 : len;
            return;
        }
        while (pos < len && txt.at(pos++) != QLatin1Char('>')) { }
    }
};

// The value is HTML-escaped and double-quoted, so it reads back the same whatever quotes or
// ampersands it holds.
QString quotedAttribute(const QString &key, const QString &value)
{
    return key + QStringLiteral("=\"") + value.toHtmlEscaped() + QLatin1Char('"');
}

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// CSS as Qt's CSS scanner reads it for names: hexadecimal escapes resolved as its preprocessing
// does, then every other backslash gone (a token's text drops them), lower case.
QString cssNames(const QString &css)
{
    // For example, the escape \75 in "\75rl(" becomes 'u', giving "url(", and "\@import" loses its
    // backslash to become "@import". Up to seven hex digits are counted but only six are decoded,
    // so a seventh stays as text.
    QString out = css;
    int i = 0;
    while (i < out.size()) {
        if (out.at(i) != QLatin1Char('\\')) {
            ++i;
            continue;
        }
        ++i;
        const int hexStart = i;
        int hexCount = 0;
        while (i < out.size() && isHexDigit(out.at(i)) && hexCount < 7) {
            ++hexCount;
            ++i;
        }
        if (hexCount == 0)
            continue;
        hexCount = qMin(hexCount, 6);
        bool ok = false;
        // Codes above 0xFFFF fail toUShort and stay as written. Scanning then resumes at the
        // escape's first digit; after a successful decode it resumes just after the inserted
        // character.
        const ushort code = out.midRef(hexStart, hexCount).toUShort(&ok, 16);
        if (ok)
            out.replace(hexStart - 1, hexCount + 1, QChar(code));
        i = hexStart;
    }
    out.remove(QLatin1Char('\\'));
    return out.toLower();
}

// CSS with each url() rewritten to its allowed source, or "none"; empty when the CSS imports a
// style sheet (whose own content nobody checks) or hides its urls behind escapes or comments.
QString sanitizeCss(const QString &css, const QString &newsFolder)
{
    const QString names = cssNames(css);
    if (!names.contains(QLatin1String("url(")) && !names.contains(QLatin1String("@import")))
        return css;
    if (names.contains(QLatin1String("@import")) || css.contains(QLatin1Char('\\'))
        || css.contains(QLatin1String("/*")))
        return QString();

    QString out;
    int i = 0;
    const auto skipSpace = [&css](int at) {
        while (at < css.size() && css.at(at).isSpace())
            ++at;
        return at;
    };
    for (int at = css.indexOf(QLatin1String("url("), 0, Qt::CaseInsensitive); at >= 0;
         at = css.indexOf(QLatin1String("url("), i, Qt::CaseInsensitive)) {
        out += css.midRef(i, at - i);
        int j = skipSpace(at + 4);
        QString argument;
        // A quoted argument runs to the matching quote and must be followed, after any spaces, by
        // ')'. An unquoted argument may contain no space, quote or '('. Anything else, or a
        // missing close, empties the whole result.
        if (j < css.size() && (css.at(j) == QLatin1Char('"') || css.at(j) == QLatin1Char('\''))) {
            const int close = css.indexOf(css.at(j), j + 1);
            if (close < 0)
                return QString();
            argument = css.mid(j + 1, close - j - 1);
            j = skipSpace(close + 1);
            if (j >= css.size() || css.at(j) != QLatin1Char(')'))
                return QString();
        } else {
            const int close = css.indexOf(QLatin1Char(')'), j);
            if (close < 0)
                return QString();
            argument = css.mid(j, close - j).trimmed();
            for (const QChar c : qAsConst(argument))
                if (c.isSpace() || c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('('))
                    return QString();
            j = close;
        }
        const QString source = newsPictureSource(argument, newsFolder);
        out += source.isNull() ? QStringLiteral("none") : QStringLiteral("url(\"") + source + QStringLiteral("\")");
        // i moves past the ')', so the next pass copies the text between urls verbatim.
        i = j + 1;
    }
    out += css.midRef(i);
    return out;
}

// A QTextDocument that reads nothing and notes every resource Qt asks it for.
class FetchProbe : public QTextDocument
{
public:
    QStringList requests;

protected:
    // Returning a null variant means nothing is read. type is ignored, so pictures and style
    // sheets alike are recorded by their URL text.
    QVariant loadResource(int type, const QUrl &name) override
    {
        Q_UNUSED(type);
        requests.append(name.toString());
        return QVariant();
    }
};

QStringList probeMarkup(const QString &markup, QString *plainText)
{
    FetchProbe probe;
    probe.setHtml(markup);
    // Names requested while setHtml runs are kept, then every image in the built document is
    // added, whether or not it was requested during the import.
    QStringList fetches = probe.requests;
    for (QTextBlock block = probe.begin(); block.isValid(); block = block.next()) {
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isImageFormat())
                fetches.append(format.toImageFormat().name());
            const QString toolTip = format.toolTip();
            // A tool tip that looks like rich text is probed with a document of its own, the way a
            // rich tool tip would be rendered.
            if (Qt::mightBeRichText(toolTip))
                fetches += probeMarkup(toolTip, nullptr);
        }
    }
    // plainText receives the probe's whole text, which safeNewsMarkup uses as its fallback; nested
    // tool-tip probes pass null.
    if (plainText)
        *plainText = probe.toPlainText();
    return fetches;
}

QString cleanFolder(const QString &newsFolder)
{
    return QDir::cleanPath(newsFolder) + QLatin1Char('/');
}

// The folder gets a trailing '/', so C:/news2/a.png is not inside C:/news. Both sides are cleaned
// of . and .. segments, and the comparison is case-sensitive.
bool isInside(const QString &path, const QString &newsFolder)
{
    return QDir::cleanPath(path).startsWith(cleanFolder(newsFolder));
}

} // namespace

QString newsPictureSource(const QString &name, const QString &newsFolder)
{
    // Resource names pass unchanged. A qrc: URL must have no host and becomes its ":/" form, so
    // qrc:/img/a.png and qrc:img/a.png both give :/img/a.png.
    if (name.startsWith(QLatin1String(":/")))
        return name;
    const QUrl url(name, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("qrc")) {
        if (!url.authority().isEmpty())
            return QString();
        const QString path = url.path();
        return path.startsWith(QLatin1Char('/')) ? QLatin1Char(':') + path : QStringLiteral(":/") + path;
    }
    // Any other scheme is refused. So is every relative name when newsFolder is empty or relative,
    // since the result must be an absolute file: URL.
    if (!scheme.isEmpty() || newsFolder.isEmpty() || QDir::isRelativePath(newsFolder))
        return QString();

    // Backslashes are separators on Windows, so "\\host\share" and "..\" are caught as such here too.
    QString relative = name;
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (relative.startsWith(QLatin1Char('/')))
        return QString();
    // Qt opens the name's decoded path, so "%2e%2e" climbs like "..".
    QString path = QUrl(relative, QUrl::TolerantMode).path(QUrl::FullyDecoded);
    // Decoding can bring back backslashes or a leading '/', as with "%5c%5chost" or "%2fetc", so
    // these checks run again on the decoded path. A query or fragment, as in "a.png?x", is not
    // part of the path.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return QString();
    // For example, newsFolder C:/news with name "pics/../../x.png" cleans to C:/x.png, which fails
    // isInside and gives null.
    const QString full = QDir::cleanPath(newsFolder + QLatin1Char('/') + path);
    if (!isInside(full, newsFolder))
        return QString();
    // The URL is fully encoded, so a space in the path is written as %20.
    return QUrl::fromLocalFile(full).toString(QUrl::FullyEncoded);
}

QString sanitizeNewsMarkup(const QString &markup, const QString &newsFolder)
{
    // Walks the markup once, collecting replacements in ascending, non-overlapping order, which
    // the splice loop at the end relies on.
    MarkupReader reader(markup);
    QVector<Replacement> replacements;
    while (reader.pos < reader.len) {
        // Text between tags is skipped; only a '<' starts a tag, and spaces may follow it.
        if (markup.at(reader.pos++) != QLatin1Char('<'))
            continue;
        reader.eatSpace();
        if (reader.hasPrefix(QLatin1Char('!'))) {
            reader.skipExclamationTag();
            continue;
        }
        if (reader.hasPrefix(QLatin1Char('/'))) {
            // A closing tag has nothing to rewrite: its name is read and everything through the
            // next '>' is skipped.
            ++reader.pos;
            reader.parseWord();
            while (reader.pos < reader.len && markup.at(reader.pos++) != QLatin1Char('>')) { }
            continue;
        }

        const QString tag = reader.parseWord().toLower();
        QVector<Attribute> attributes;
        // Attributes are read only when whitespace directly follows the tag name; otherwise the
        // rest of the tag is skipped unread.
        if (reader.pos < reader.len && markup.at(reader.pos).isSpace())
            attributes = reader.parseAttributes();
        // closed records any '/' before '>', marking a self-closing tag; a self-closing style tag
        // opens no block.
        bool closed = false;
        while (reader.pos < reader.len && markup.at(reader.pos) != QLatin1Char('>')) {
            if (markup.at(reader.pos) == QLatin1Char('/'))
                closed = true;
            ++reader.pos;
        }
        // Steps past '>', or past the end when the tag is unterminated, which ends the walk.
        ++reader.pos;

        // src, source and background go through newsPictureSource, style through sanitizeCss, a
        // rich-text title recursively through this function, and a link's href is always cleared.
        // An attribute whose new value equals the value read is left as written. An empty new
        // value removes the whole attribute, key included.
        for (const Attribute &attribute : qAsConst(attributes)) {
            QString value = attribute.value;
            if (attribute.key == QLatin1String("src") || attribute.key == QLatin1String("source")
                || attribute.key == QLatin1String("background")) {
                value = newsPictureSource(attribute.value, newsFolder);
            } else if (attribute.key == QLatin1String("style")) {
                value = sanitizeCss(attribute.value, newsFolder);
            } else if (attribute.key == QLatin1String("title")) {
                if (Qt::mightBeRichText(attribute.value))
                    value = sanitizeNewsMarkup(attribute.value, newsFolder);
            } else if (tag == QLatin1String("link") && attribute.key == QLatin1String("href")) {
                value.clear();
            }
            if (value == attribute.value)
                continue;
            replacements.append({ attribute.start, attribute.end,
                value.isEmpty() ? QString() : quotedAttribute(attribute.key, value) });
        }

        // A style block's text runs, entities resolved and comments left out, to the next tag.
        if (tag == QLatin1String("style") && !closed) {
            // start is just past the tag's '>'. The block ends at the next '<' that does not begin
            // "<!", so a comment inside the block is skipped and does not end it.
            const int start = reader.pos;
            QString css;
            while (reader.pos < reader.len) {
                const QChar c = markup.at(reader.pos);
                if (c == QLatin1Char('<')) {
                    const int tagStart = reader.pos++;
                    reader.eatSpace();
                    if (!reader.hasPrefix(QLatin1Char('!'))) {
                        reader.pos = tagStart;
                        break;
                    }
                    reader.skipExclamationTag();
                } else if (c == QLatin1Char('&')) {
                    ++reader.pos;
                    css += reader.parseEntity();
                } else {
                    css += c;
                    ++reader.pos;
                }
            }
            const QString sanitized = sanitizeCss(css, newsFolder);
            // The block becomes the escaped sanitized CSS, or nothing when sanitizeCss returns
            // empty; an unchanged block stays as written.
            if (sanitized != css)
                replacements.append({ start, reader.pos, sanitized.toHtmlEscaped() });
        }
    }

    if (replacements.isEmpty())
        return markup;
    QString out;
    int copied = 0;
    for (const Replacement &replacement : qAsConst(replacements)) {
        out += markup.midRef(copied, replacement.start - copied);
        out += replacement.text;
        copied = replacement.end;
    }
    out += markup.midRef(copied);
    return out;
}

QStringList newsMarkupFetches(const QString &markup)
{
    // Runs the same probe that safeNewsMarkup uses, without keeping the plain text.
    return probeMarkup(markup, nullptr);
}

bool isNewsFetchAllowed(const QString &name, const QString &newsFolder)
{
    // A picture without a name (its source dropped) reads nothing: Qt shows its broken-picture icon.
    if (name.isEmpty() || name.startsWith(QLatin1String(":/")))
        return true;
    // Names without a scheme, other schemes, and file: URLs with a host are refused. Only a
    // hostless qrc: name or a hostless file: URL inside newsFolder passes.
    const QUrl url(name, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("qrc"))
        return url.authority().isEmpty();
    // A file URL with a host is a UNC name.
    if (scheme != QLatin1String("file") || !url.authority().isEmpty() || newsFolder.isEmpty())
        return false;
    return isInside(url.toLocalFile(), newsFolder);
}

QString safeNewsMarkup(const QString &markup, const QString &newsFolder)
{
    // Sanitizing comes first and the probe checks its output, so any name the reader did not
    // rewrite is still caught by Qt's own parser. One disallowed fetch is enough to fall back to
    // the escaped plain text.
    QString sanitized = sanitizeNewsMarkup(markup, newsFolder);
    QString plainText;
    const QStringList fetches = probeMarkup(sanitized, &plainText);
    for (const QString &name : fetches)
        if (!isNewsFetchAllowed(name, newsFolder))
            return Qt::convertFromPlainText(plainText);
    return sanitized;
}

QString safeNewsLabelText(const QString &text, const QString &newsFolder)
{
    // Only text that Qt::mightBeRichText flags is sanitized, matching what an automatic-format
    // label would render as rich text.
    if (!Qt::mightBeRichText(text))
        return text;
    return safeNewsMarkup(text, newsFolder);
}
