#include "service/private/HttpExchange.h"

#include "service/HttpTransport.h"
#include "service/Interruption.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag curlInitialized;
std::atomic<double> timeoutScale { 1.0 };
QMutex caFileMutex;
QByteArray caFileForTesting;

// Longest wait between two looks at the interruption flag and the stall watchdog.
constexpr int pollSliceMs = 50;
constexpr long maxRedirects = 10;
constexpr long downloadBufferSize = 512L * 1024;

// One multi and one easy handle per thread: curl keeps its connection cache in the multi handle, so
// the thousands of small requests of an update reuse their connections instead of reconnecting.
struct ThreadHandles
{
    CURLM *multi = nullptr;
    CURL *easy = nullptr;
    bool inUse = false;

    ~ThreadHandles()
    {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
    }
};

thread_local ThreadHandles threadHandles;

struct ExchangeContext
{
    const HttpExchangeSettings *settings = nullptr;
    const HttpBodySink *sink = nullptr;
    CURL *easy = nullptr;
    Clock::time_point lastActivity;
    curl_off_t downloaded = 0;
    curl_off_t uploaded = 0;
    bool sawHttps = false;
    bool redirectRefused = false;
    bool answerSeen = false; // onAnswer was called
    QByteArray contentRange; // of the latest answer, redirects included
    QString firstAuthority; // host and port of the first request, for sameHostRedirectsOnly

    void markActivity() { lastActivity = Clock::now(); }
};

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *context = static_cast<ExchangeContext *>(user);
    const size_t bytes = size * count;
    context->markActivity();
    long status = 0;
    curl_easy_getinfo(context->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!context->settings->anyStatus && (status < 200 || status > 299))
        return CURL_WRITEFUNC_ERROR; // an error page is never wanted; stop reading it
    curl_off_t announced = -1;
    curl_easy_getinfo(context->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (!context->answerSeen) {
        context->answerSeen = true;
        if (context->settings->onAnswer
            && !context->settings->onAnswer(status, context->contentRange, announced > 0 ? qint64(announced) : 0))
            return CURL_WRITEFUNC_ERROR;
    }
    if (!(*context->sink)(data, qint64(bytes), announced > 0 ? qint64(announced) : 0))
        return CURL_WRITEFUNC_ERROR;
    return bytes;
}

size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *context = static_cast<ExchangeContext *>(user);
    context->markActivity();
    const QByteArray line = QByteArray::fromRawData(data, int(size * count));
    if (line.startsWith("HTTP/"))
        context->contentRange.clear(); // a new answer begins (after a redirect or a 100)
    else if (line.size() > 14 && qstrnicmp(line.constData(), "content-range:", 14) == 0)
        context->contentRange = line.mid(14).trimmed();
    return size * count;
}

// Failures of the way to the server rather than verdicts of it: another try may get through.
bool isNetworkCode(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

int onProgress(void *user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto *context = static_cast<ExchangeContext *>(user);
    if (downloaded != context->downloaded || uploaded != context->uploaded) {
        context->downloaded = downloaded;
        context->uploaded = uploaded;
        context->markActivity();
    }
    return interruptionRequested() ? 1 : 0;
}

// Host and port as curl resolved them into the effective address, user information dropped.
QString authorityOf(const QString &url)
{
    const QUrl parsed(url);
    return parsed.host() + QLatin1Char(':')
        + QString::number(parsed.port(parsed.scheme() == QLatin1String("https") ? 443 : 80));
}

// Runs before every request curl sends, the first and each redirect: once a hop was https, a later
// plain http hop would expose the request, so it is refused before anything is sent.
int beforeRequest(void *user, char *, char *, int, int)
{
    auto *context = static_cast<ExchangeContext *>(user);
    const char *url = nullptr;
    curl_easy_getinfo(context->easy, CURLINFO_EFFECTIVE_URL, &url);
    const bool https = url && qstrnicmp(url, "https:", 6) == 0;
    if (!https && context->sawHttps) {
        context->redirectRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    if (context->settings->sameHostRedirectsOnly) {
        const QString authority = authorityOf(QString::fromUtf8(url ? url : ""));
        if (context->firstAuthority.isNull())
            context->firstAuthority = authority;
        else if (authority.compare(context->firstAuthority, Qt::CaseInsensitive) != 0) {
            context->redirectRefused = true;
            return CURL_PREREQFUNC_ABORT;
        }
    }
    context->sawHttps = context->sawHttps || https;
    return CURL_PREREQFUNC_OK;
}

// Where the host (with user and port) ends and the path begins; -1 for anything but http(s).
int authorityEndOf(const QString &url, int *schemeEnd)
{
    if (url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        *schemeEnd = 7;
    else if (url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        *schemeEnd = 8;
    else
        return -1;
    int authorityEnd = *schemeEnd;
    while (authorityEnd < url.size() && url.at(authorityEnd) != QLatin1Char('/')
        && url.at(authorityEnd) != QLatin1Char('?') && url.at(authorityEnd) != QLatin1Char('#'))
        ++authorityEnd;
    return authorityEnd;
}

bool addressFits(const QString &url)
{
    int schemeEnd = 0;
    const int authorityEnd = authorityEndOf(url, &schemeEnd);
    if (authorityEnd < 0)
        return false;
    QString host = url.mid(schemeEnd, authorityEnd - schemeEnd);
    host = host.mid(host.lastIndexOf(QLatin1Char('@')) + 1);
    if (host.startsWith(QLatin1Char('[')))
        host = host.left(host.indexOf(QLatin1Char(']')) + 1);
    else
        host = host.left(host.indexOf(QLatin1Char(':')));
    if (host.isEmpty() || host.size() > 255)
        return false;
    QString rest = url.mid(authorityEnd);
    rest = rest.left(rest.indexOf(QLatin1Char('#')));
    const int question = rest.indexOf(QLatin1Char('?'));
    const QString path = question < 0 ? rest : rest.left(question);
    const QString query = question < 0 ? QString() : rest.mid(question);
    return path.size() <= 2047 && query.size() <= 2047;
}

// curl refuses an address with a space or a control character in it, and such addresses occur: the
// archive address carries the server's version text ("/fullclient/1.0 beta.zip"), and reports go to
// the service endpoint's answer as given, trailing space included. WinHTTP on Windows sends these
// bytes percent-encoded and the update server decodes the path before matching it, so they go out
// percent-encoded here too. Everything else goes out exactly as the caller built it.
QByteArray requestUrl(const QString &url)
{
    int schemeEnd = 0;
    const QByteArray bytes = url.toUtf8();
    const int pathStart = url.left(authorityEndOf(url, &schemeEnd)).toUtf8().size();
    QByteArray encoded = bytes.left(pathStart);
    for (int i = pathStart; i < bytes.size(); ++i) {
        const uchar c = uchar(bytes.at(i));
        if (c <= 0x20 || c == 0x7F)
            encoded += '%' + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
        else
            encoded += char(c);
    }
    return encoded;
}

void configure(CURL *easy, const QByteArray &url, const HttpExchangeSettings &settings, ExchangeContext *context,
    curl_slist *headers)
{
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.userAgent.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(settings.connectMs));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
#if defined(_WIN32)
    // A Windows build's libcurl may use OpenSSL, which knows no CA bundle there: trust what the
    // system trusts, as the player's browser does.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
    {
        QMutexLocker lock(&caFileMutex);
        if (!caFileForTesting.isEmpty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, caFileForTesting.constData()); // curl copies the text
    }
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, context);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, context);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, context);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, beforeRequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, context);
    if (settings.largeBuffer)
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, downloadBufferSize);
    if (settings.post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, settings.body.constData());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(settings.body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
}

// One request's own state, from the moment its handle is set up until its result is read. Lives at
// a fixed address: curl and the callbacks point into it.
struct Exchange
{
    HttpExchangeSettings settings;
    HttpBodySink sink;
    QByteArray urlBytes;
    ExchangeContext context;
    curl_slist *headers = nullptr;
    CURL *easy = nullptr;

    Exchange(const QString &url, HttpExchangeSettings exchangeSettings, HttpBodySink bodySink)
        : settings(std::move(exchangeSettings))
        , sink(std::move(bodySink))
        , urlBytes(requestUrl(url))
    { }
    ~Exchange() { curl_slist_free_all(headers); }
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    Clock::duration sendLimit() const { return std::chrono::milliseconds(scaledTimeout(settings.sendMs)); }
    Clock::duration receiveLimit() const { return std::chrono::milliseconds(scaledTimeout(settings.receiveMs)); }
    // Send and receive time-outs bound each pause of the exchange, not its whole length: a body that
    // keeps arriving may take as long as it needs.
    Clock::duration idleLimit() const
    {
        const bool sending = settings.post && context.uploaded < curl_off_t(settings.body.size());
        return sending ? sendLimit() : receiveLimit();
    }
};

void setUp(Exchange &exchange, CURL *easy)
{
    exchange.easy = easy;
    curl_easy_reset(easy);
    exchange.context.settings = &exchange.settings;
    exchange.context.sink = &exchange.sink;
    exchange.context.easy = easy;
    exchange.context.markActivity();

    // No Accept header (curl would add "*/*"): WinHTTP with its default accept types sends none, and
    // the update server and the service endpoint should see the same request from every platform.
    curl_slist *headers = curl_slist_append(nullptr, "Accept:");
    if (exchange.settings.post) {
        headers = curl_slist_append(headers, QByteArray("Content-Type: " + exchange.settings.contentType).constData());
        headers = curl_slist_append(headers, "Expect:"); // send the body at once, no 100-continue round
    }
    if (!exchange.settings.range.isEmpty())
        headers = curl_slist_append(headers, QByteArray("Range: " + exchange.settings.range).constData());
    exchange.headers = headers;
    configure(easy, exchange.urlBytes, exchange.settings, &exchange.context, headers);
}

// What the exchange came to, once curl is done with it (or it was given up); the handle is reset so
// that it no longer points into the exchange.
HttpExchangeResult conclude(Exchange &exchange, bool finished, CURLcode code, bool wentQuiet, bool interrupted)
{
    HttpExchangeResult result;
    result.addressAccepted = true;
    result.started = true;
    result.interrupted = interrupted;
    ExchangeContext &context = exchange.context;
    if (code == CURLE_ABORTED_BY_CALLBACK && !context.redirectRefused)
        result.interrupted = true;
    result.complete = finished && code == CURLE_OK;
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &result.status);
    if (context.redirectRefused)
        result.status = 0;
    result.contentRange = context.contentRange;
    const bool serverError = result.status >= 500 && result.status <= 599;
    result.networkFailure = !result.interrupted && !context.redirectRefused
        && (serverError || (!result.complete && (wentQuiet || isNetworkCode(code))));
    curl_easy_reset(exchange.easy);
    return result;
}

// The longest the driver may sleep in curl_multi_poll before it must look at the clock again.
int pollBudgetMs(Clock::duration untilLimit)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(untilLimit).count() + 1;
    return int(std::clamp<long long>(left, 0, pollSliceMs));
}
} // namespace

void initializeHttp()
{
    std::call_once(curlInitialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void setTransportTimeoutScaleForTesting(double scale)
{
    timeoutScale = scale > 0 ? scale : 1.0;
}

void setTransportCaFileForTesting(const QString &caFile)
{
    QMutexLocker lock(&caFileMutex);
    caFileForTesting = QFile::encodeName(caFile);
}

int scaledTimeout(int ms)
{
    return std::max(1, int(std::lround(ms * timeoutScale.load())));
}

HttpExchangeResult runHttpExchange(const QString &url, const HttpExchangeSettings &settings, const HttpBodySink &sink)
{
    HttpExchangeResult result;
    if (!addressFits(url))
        return result;
    result.addressAccepted = true;
    if (interruptionRequested()) {
        result.interrupted = true;
        return result;
    }
    initializeHttp();

    // A sink that itself makes a request (never done today) must not take over the handles in use.
    ThreadHandles ownHandles;
    ThreadHandles &handles = threadHandles.inUse ? ownHandles : threadHandles;
    if (!handles.multi)
        handles.multi = curl_multi_init();
    if (!handles.easy)
        handles.easy = curl_easy_init();
    if (!handles.multi || !handles.easy)
        return result;
    handles.inUse = true;

    Exchange exchange(url, settings, sink);
    setUp(exchange, handles.easy);
    bool finished = false;
    bool wentQuiet = false;
    bool interrupted = false;
    CURLcode code = CURLE_FAILED_INIT;
    if (curl_multi_add_handle(handles.multi, exchange.easy) == CURLM_OK) {
        for (;;) {
            int running = 0;
            if (curl_multi_perform(handles.multi, &running) != CURLM_OK)
                break;
            int pending = 0;
            while (CURLMsg *message = curl_multi_info_read(handles.multi, &pending)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == exchange.easy) {
                    finished = true;
                    code = message->data.result;
                }
            }
            if (finished || running == 0)
                break;
            if (interruptionRequested()) {
                interrupted = true;
                break;
            }
            const Clock::duration limit = exchange.idleLimit();
            const Clock::duration idle = Clock::now() - exchange.context.lastActivity;
            if (idle >= limit) {
                wentQuiet = true;
                break;
            }
            curl_multi_poll(handles.multi, nullptr, 0, pollBudgetMs(limit - idle), nullptr);
        }
        curl_multi_remove_handle(handles.multi, exchange.easy);
    }
    result = conclude(exchange, finished, code, wentQuiet, interrupted);
    handles.inUse = false;
    return result;
}

struct HttpExchangeGroup::Member
{
    int id = 0;
    std::unique_ptr<Exchange> exchange; // null: never attempted, result already known
    HttpExchangeResult early;
};

HttpExchangeGroup::HttpExchangeGroup()
{
    initializeHttp();
    m_multi = curl_multi_init();
}

HttpExchangeGroup::~HttpExchangeGroup()
{
    while (!m_members.empty())
        abort(m_members.front()->id);
    for (void *easy : m_idleHandles)
        curl_easy_cleanup(static_cast<CURL *>(easy));
    if (m_multi)
        curl_multi_cleanup(static_cast<CURLM *>(m_multi));
}

int HttpExchangeGroup::start(const QString &url, HttpExchangeSettings settings, HttpBodySink sink)
{
    auto member = std::make_unique<Member>();
    member->id = ++m_lastId;
    if (!addressFits(url)) {
        // result stays "not attempted"
    } else if (interruptionRequested()) {
        member->early.addressAccepted = true;
        member->early.interrupted = true;
    } else {
        member->early.addressAccepted = true;
        CURL *easy = nullptr;
        if (!m_idleHandles.empty()) {
            easy = static_cast<CURL *>(m_idleHandles.back());
            m_idleHandles.pop_back();
        } else {
            easy = curl_easy_init();
        }
        if (easy && m_multi) {
            auto exchange = std::make_unique<Exchange>(url, std::move(settings), std::move(sink));
            setUp(*exchange, easy);
            if (curl_multi_add_handle(static_cast<CURLM *>(m_multi), easy) == CURLM_OK)
                member->exchange = std::move(exchange);
            else
                m_idleHandles.push_back(easy);
        } else if (easy) {
            curl_easy_cleanup(easy);
        }
    }
    const int id = member->id;
    m_members.push_back(std::move(member));
    return id;
}

int HttpExchangeGroup::running() const
{
    return int(m_members.size());
}

void HttpExchangeGroup::abort(int id)
{
    const auto it = std::find_if(
        m_members.begin(), m_members.end(), [id](const std::unique_ptr<Member> &member) { return member->id == id; });
    if (it == m_members.end())
        return;
    if (Exchange *exchange = (*it)->exchange.get()) {
        curl_multi_remove_handle(static_cast<CURLM *>(m_multi), exchange->easy);
        conclude(*exchange, false, CURLE_ABORTED_BY_CALLBACK, false, false);
        m_idleHandles.push_back(exchange->easy);
    }
    m_members.erase(it);
}

QList<HttpExchangeGroup::Ended> HttpExchangeGroup::wait(int timeoutMs)
{
    QList<Ended> ended;
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline
        = timeoutMs < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(timeoutMs);
    // Time spent away from here (the caller activating a file) is nobody's silence: the idle clocks
    // restart where they stood.
    if (m_lastDriven != Clock::time_point()) {
        const Clock::duration away = now - m_lastDriven;
        for (const auto &member : m_members) {
            if (member->exchange)
                member->exchange->context.lastActivity += away;
        }
    }
    // Takes the handle out of the multi first: curl must be done with it before it is reset.
    const auto end = [&](std::vector<std::unique_ptr<Member>>::iterator it, bool finished, CURLcode code,
                         bool wentQuiet, bool interrupted) {
        Exchange *exchange = (*it)->exchange.get();
        if (!exchange) {
            ended.append(Ended { (*it)->id, (*it)->early });
        } else {
            curl_multi_remove_handle(static_cast<CURLM *>(m_multi), exchange->easy);
            ended.append(Ended { (*it)->id, conclude(*exchange, finished, code, wentQuiet, interrupted) });
            m_idleHandles.push_back(exchange->easy);
        }
        return m_members.erase(it);
    };
    for (auto it = m_members.begin(); it != m_members.end();)
        it = (*it)->exchange ? std::next(it) : end(it, false, CURLE_OK, false, false);

    CURLM *multi = static_cast<CURLM *>(m_multi);
    while (ended.isEmpty() && !m_members.empty()) {
        int stillRunning = 0;
        curl_multi_perform(multi, &stillRunning);
        int pending = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &pending)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const auto it = std::find_if(m_members.begin(), m_members.end(), [message](const auto &member) {
                return member->exchange && member->exchange->easy == message->easy_handle;
            });
            if (it != m_members.end())
                end(it, true, message->data.result, false, false);
        }
        const bool interrupted = interruptionRequested();
        Clock::duration nearestLimit = Clock::duration::max();
        for (auto it = m_members.begin(); it != m_members.end();) {
            Exchange &exchange = *(*it)->exchange;
            const Clock::duration limit = exchange.idleLimit();
            const Clock::duration idle = Clock::now() - exchange.context.lastActivity;
            if (interrupted) {
                it = end(it, false, CURLE_ABORTED_BY_CALLBACK, false, true);
            } else if (idle >= limit) {
                it = end(it, false, CURLE_OPERATION_TIMEDOUT, true, false);
            } else {
                nearestLimit = std::min(nearestLimit, limit - idle);
                ++it;
            }
        }
        if (!ended.isEmpty() || m_members.empty())
            break;
        const Clock::time_point current = Clock::now();
        if (current >= deadline)
            break;
        const Clock::duration untilDeadline = deadline - current;
        curl_multi_poll(multi, nullptr, 0, pollBudgetMs(std::min(nearestLimit, untilDeadline)), nullptr);
    }
    m_lastDriven = Clock::now();
    return ended;
}
