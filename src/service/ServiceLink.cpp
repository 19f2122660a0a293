/*
 * Builds the service address and key from scrambled build settings, or from a test endpoint, and
 * asks the endpoint for a link with one blocking POST. requestServiceLink sends the key in a JSON
 * body and collects at most 64 KiB of answer whatever its status. It returns linkSiteLauncher only
 * when the body is a JSON object whose success is true.
 */
#include "service/ServiceLink.h"

#include "service/private/HttpExchange.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

#include <QuillmereBuildSettings.h>

namespace {

// The answer carries one address; a longer one is refused rather than read to its end.
constexpr qint64 serviceAnswerLimit = qint64{64} * 1024;

struct Endpoint
{
    QString scheme;
    QString host;
    int port = 0;
    QString path;
};

QMutex endpointMutex;
Endpoint endpointForTesting;

// A test endpoint wins whenever its scheme is non-empty. The lock covers only the read, since
// setServiceEndpointForTesting may run on another thread.
Endpoint endpoint()
{
    {
        QMutexLocker lock(&endpointMutex);
        if (!endpointForTesting.scheme.isEmpty())
            return endpointForTesting;
    }
    return { QString::fromLatin1(BuildSettings::serviceScheme),
        unscrambleSetting(BuildSettings::serviceHost, BuildSettings::serviceHostLength), BuildSettings::servicePort,
        unscrambleSetting(BuildSettings::servicePath, BuildSettings::servicePathLength) };
}

// The key is our own setting and the build refuses keys that need escaping; escaping here all the
// same keeps the body valid JSON should such a key ever arrive.
QString jsonStringContent(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            escaped += QLatin1Char('\\') + QString(c);
        else if (c.unicode() < 0x20)
            escaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

QString unscrambleSetting(const unsigned char *stored, int length)
{
    // A negative length gives an empty result instead of a negative size; stored must hold at
    // least length bytes.
    QByteArray bytes(qMax(0, length), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(stored[i] ^ BuildSettings::scrambleByte);
    // Bytes from the first zero on are dropped, so trailing zero bytes never reach the text.
    const int end = bytes.indexOf('\0');
    return QString::fromUtf8(end < 0 ? bytes : bytes.left(end));
}

QString serviceKey()
{
    return unscrambleSetting(BuildSettings::serviceKeyBytes, BuildSettings::serviceKeyBytesLength);
}

void setServiceEndpointForTesting(const QString &scheme, const QString &host, int port, const QString &path)
{
    QMutexLocker lock(&endpointMutex);
    endpointForTesting = { scheme, host, port, path };
}

QString requestServiceLink(const QString &key)
{
    const Endpoint target = endpoint();
    const QString url
        = QStringLiteral("%1://%2:%3%4").arg(target.scheme, target.host).arg(target.port).arg(target.path);

    HttpExchangeSettings settings;
    settings.userAgent = "VexelQuillmere/1.0";
    settings.contentType = "application/json";
    settings.post = true;
    settings.body = QStringLiteral("{\"apikey\":\"%1\"}").arg(jsonStringContent(key)).toUtf8();
    settings.connectMs = 5000;
    settings.sendMs = 15000;
    settings.receiveMs = 30000;
    settings.anyStatus = true; // the answer's status is not looked at, only its body
    settings.sameHostRedirectsOnly = true; // the key goes to the endpoint and nowhere else

    QByteArray answer;
    bool tooLong = false;
    runHttpExchange(url, settings, [&answer, &tooLong](const char *data, qint64 size, qint64) {
        // Comparing size with the room left, instead of adding it to answer.size(), cannot
        // overflow. Past 64 KiB the sink returns false, which aborts the exchange, and tooLong
        // keeps the partial body from being parsed.
        if (size > serviceAnswerLimit - answer.size()) {
            tooLong = true;
            return false;
        }
        answer.append(data, int(size));
        return true;
    });
    if (tooLong)
        return QString();

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(answer, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QString();
    const QJsonObject object = document.object();
    // A missing or non-boolean success counts as false.
    if (!object.value(QLatin1String("success")).toBool(false))
        return QString();
    return object.value(QLatin1String("linkSiteLauncher")).toString();
}
