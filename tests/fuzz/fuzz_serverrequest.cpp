// What the reference server reads from a request it did not make: the queue request's query (as
// cpp-httplib splits and decodes it), the file request's "v", and a posted report body. The
// server's own functions run on a small repository published here, as they do for a real request.

#include "FuzzCheck.h"

#include "Queue.h"
#include "Repository.h"
#include "RequestParsing.h"

#include <httplib.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

std::unique_ptr<QTemporaryDir> sandbox;
std::unique_ptr<Repository> repository;
qint64 newest = -1;

void fail(const QString &why)
{
    std::fprintf(stderr, "cannot publish the fuzz repository: %s\n", qUtf8Printable(why));
    std::abort();
}

PublishedEntry storeFile(const QString &name, const QByteArray &content)
{
    const QString path = sandbox->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        fail(file.errorString());
    file.close();
    PublishedEntry entry;
    QString error;
    if (!repository->storeObject(path, &entry, &error))
        fail(error);
    return entry;
}

// Two revisions: the second changes one file, adds one and drops another, so every kind of queue
// entry can be answered.
void publish()
{
    QString error;
    repository = Repository::open(sandbox->filePath(QStringLiteral("repo")), true, &error);
    if (!repository)
        fail(error);
    PublishedEntry folder;
    folder.isDir = true;
    Snapshot first;
    first.insert(QStringLiteral("client"), folder);
    first.insert(QStringLiteral("client/dx.exe"), storeFile(QStringLiteral("dx1"), "first dx"));
    first.insert(QStringLiteral("client/old.txt"), storeFile(QStringLiteral("old"), "going"));
    Snapshot second = first;
    second.remove(QStringLiteral("client/old.txt"));
    second.insert(QStringLiteral("client/dx.exe"), storeFile(QStringLiteral("dx2"), "second dx"));
    second.insert(QStringLiteral("client/data"), folder);
    second.insert(QStringLiteral("client/data/map.dat"), storeFile(QStringLiteral("map"), "map"));
    if (repository->addRevision(first, QString(), &error) < 0)
        fail(error);
    newest = repository->addRevision(second, QString(), &error);
    if (newest < 0)
        fail(error);
}

// answerQueue's reading of the query, in its order, with the answers it leads to.
void queueRequest(const httplib::Request &req)
{
    if (param(req, "schema") != QLatin1String("5"))
        return;
    QueueAnswers answers(*repository);
    FUZZ_CHECK(answers.newest() == newest, QString::number(answers.newest()));
    QJsonObject answer;
    if (req.has_param("repair")) {
        if (param(req, "repair") != QLatin1String("1"))
            return;
        answer = answers.repair();
    } else {
        qint64 from = 0;
        if (!req.has_param("from") || !parseRevision(param(req, "from"), &from))
            return;
        FUZZ_CHECK(from >= -1, QString::number(from));
        answer = answers.from(from);
    }
    FUZZ_CHECK(answer.value(QStringLiteral("atualizar")).isArray(), param(req, "from"));
    FUZZ_CHECK(answer.value(QStringLiteral("apagar")).isArray(), param(req, "from"));
}

void fileRequest(const httplib::Request &req)
{
    if (!req.has_param("v"))
        return;
    const QString crc = param(req, "v").toUpper();
    if (!isCrcText(crc))
        return;
    bool ok = false;
    crc.toUInt(&ok, 16);
    FUZZ_CHECK(ok, crc);
    PublishedEntry entry;
    repository->findFile(QStringLiteral("client/dx.exe"), crc, &entry);
}

void reportBody(const QByteArray &body)
{
    if (!isReportBody(body))
        return;
    ReportRetention retention;
    retention.newest = 2;
    retention.days = 0;
    QString error;
    const qint64 id = repository->storeReport(QStringLiteral("127.0.0.1"), body, retention, &error);
    FUZZ_CHECK(id > 0, error);
    const QList<StoredReport> stored = repository->reports();
    FUZZ_CHECK(!stored.isEmpty() && stored.last().id == id && stored.last().body == body,
        QStringLiteral("report %1 not stored as posted").arg(id));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sandbox = std::make_unique<QTemporaryDir>();
    if (!sandbox->isValid())
        fail(QStringLiteral("no temporary folder"));
    publish();
    return 0;
}

// The first line is the query string, the rest the report body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t lineEnd = input.find('\n');
    const std::string query = input.substr(0, lineEnd);
    const std::string body = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);

    httplib::Request req;
    httplib::detail::parse_query_text(query, req.params);
    queueRequest(req);
    fileRequest(req);
    reportBody(QByteArray::fromStdString(body));
    return 0;
}
