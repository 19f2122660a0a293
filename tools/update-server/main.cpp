/*
 * Parses the command line and runs one subcommand, returning its exit code. The first argument
 * names the command; every later argument is read into one Options map, which the chosen run
 * function checks for itself, so an option valid for one command is accepted by the parser for
 * all. Problems with the command line exit with 2 and the usage text, and other failures exit with
 * 1. The reports and history commands live here and only read an existing repository.
 */
#include "Commands.h"
#include "Export.h"
#include "Repository.h"
#include "Signing.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

namespace {

// Printed after every command-line error, on stderr, and alone on stdout for --help or -h.
const char usage[] = R"(usage:
  quillmere-server publish --repo DIR --client DIR [--full-version V] [SIGNING]
      Records the client folder as the next revision (paths as the launcher sees them, "client/...").
      With --full-version V it also builds fullclient/V.zip and makes this revision V's baseline.
      With SIGNING it also signs every answer of the new revision for serve to send.
  quillmere-server keygen --out FILE
      Makes an Ed25519 key pair: the private key into the new FILE (mode 0600), the public key
      (base64, what QUILLMERE_UPDATE_PUBLIC_KEY pins) printed.
  quillmere-server sign --repo DIR SIGNING
      Signs the answers of the newest revision again: run it before they expire (daily from cron).
  SIGNING: --signing-key FILE [--valid-days D] [--next-key KEY] [--public-url URL]
      Answers expire D days (30) after today's midnight UTC; KEY (base64) announces the key that
      signs next; URL (publish and sign) is the signed base address, whose https forbids http.
  quillmere-server serve --repo DIR --listen HOST:PORT [--public-url URL]
                         [--service-path PATH (--service-key-file FILE | --service-key-env NAME)]
                         [--tls-cert FILE --tls-key FILE]
                         [--threads N] [--request-timeout S] [--keep-alive-timeout S]
                         [--report-rate N] [--report-keep N] [--report-days D] [--trusted-proxy ADDRESSES]
      Answers the launcher: version files, updater.php, files/, fullclient/, report_error.php, and the
      service endpoint at PATH. Port 0 picks a free port; the chosen address is printed.
      N workers answer requests (256); a request must arrive whole within S seconds of its first
      byte (10); an idle connection closes after S seconds (5). Reports: N a minute per address
      (30, 0 for no limit); the newest N (10000) and none older than D days (90) are kept (0: all).
      A report through a proxy at one of ADDRESSES (comma-separated) counts for the address that the
      proxy appended to X-Forwarded-For.
  quillmere-server export --repo DIR --out DIR --base-url URL [--signing-key FILE [--valid-days D]
                          [--next-key KEY]]
      Writes what a launcher reads as plain files for nginx or a CDN: version texts, archives, every
      content under objects/ by its SHA-256, and the queue answers with downloadUrl = URL/objects/...
      Run again after each publish: only what changed is written, the small files last. With a
      signing key the answers and version.json are signed as they are written (URL as the signed
      base): run it again before they expire.
  quillmere-server reports --repo DIR [--json]
      Lists the stored error reports, oldest first.
  quillmere-server history --repo DIR
      Lists the published revisions.
)";

// Options that take the next argument as their value; a name in neither list is rejected by main.
const QStringList valueOptions = { QStringLiteral("repo"), QStringLiteral("client"), QStringLiteral("full-version"),
    QStringLiteral("listen"), QStringLiteral("public-url"), QStringLiteral("service-path"),
    QStringLiteral("service-key-file"), QStringLiteral("service-key-env"), QStringLiteral("tls-cert"),
    QStringLiteral("tls-key"), QStringLiteral("threads"), QStringLiteral("request-timeout"),
    QStringLiteral("keep-alive-timeout"), QStringLiteral("report-rate"), QStringLiteral("report-keep"),
    QStringLiteral("report-days"), QStringLiteral("trusted-proxy"), QStringLiteral("out"), QStringLiteral("base-url"),
    QStringLiteral("signing-key"), QStringLiteral("valid-days"), QStringLiteral("next-key") };
// Options that take no value; main stores them with an empty string, so callers test their
// presence with contains, not value.
const QStringList flagOptions = { QStringLiteral("json") };

} // namespace

int usageError(const QString &message)
{
    // The message comes first, then a blank line, then the whole usage text.
    std::fprintf(stderr, "quillmere-server: %s\n\n%s", message.toLocal8Bit().constData(), usage);
    return 2;
}

int failure(const QString &message)
{
    std::fprintf(stderr, "quillmere-server: %s\n", message.toLocal8Bit().constData());
    return 1;
}

int exitWith(const CommandError &error)
{
    // Chooses exit code 2 with usage for mistakes on the command line and 1 for anything else.
    return error.wrongCommandLine ? usageError(error.message) : failure(error.message);
}

bool openRepository(const QString &folder, bool create, std::unique_ptr<Repository> *repo, CommandError *error)
{
    QString why;
    *repo = Repository::open(folder, create, &why);
    // On failure the reason from Repository::open is handed to error->fail, and its result becomes
    // the return value.
    return *repo || error->fail(why);
}

// A stored text as one visible line: a report's texts come from whoever posted it, and control
// characters (an escape sequence, a carriage return) would act on the operator's terminal.
QString escapedForTerminal(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort code = c.unicode();
        // The backslash is doubled first so that an escape written here cannot be confused with a
        // backslash in the stored text: a literal backslash-n prints as three characters, while a
        // real newline prints as two.
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else if (c == QLatin1Char('\t'))
            out += QLatin1String("\\t");
        else if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
            out += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

int runReports(const Options &options)
{
    // Checked before opening, so a missing --repo is a usage error (2) rather than a failure (1).
    if (options.value(QStringLiteral("repo")).isEmpty())
        return usageError(QStringLiteral("reports needs --repo DIR"));
    QString error;
    // The repository is opened without create, so a wrong path fails instead of making an empty
    // repository.
    auto repo = Repository::open(options.value(QStringLiteral("repo")), false, &error);
    if (!repo)
        return failure(error);
    QTextStream out(stdout);
    out.setCodec("UTF-8");
    const bool json = options.contains(QStringLiteral("json"));
    const QList<StoredReport> reports = repo->reports();
    for (const StoredReport &report : reports) {
        // A body that is not a JSON object gives an empty object, and each field below then prints
        // as an empty string.
        const QJsonObject body = QJsonDocument::fromJson(report.body).object();
        // JSON mode writes one compact object per line and applies no terminal escaping, because
        // JSON encoding already escapes control characters inside strings.
        if (json) {
            QJsonObject line;
            line.insert(QStringLiteral("id"), QJsonValue(report.id));
            line.insert(QStringLiteral("receivedUtc"), report.receivedUtc);
            line.insert(QStringLiteral("peer"), report.peer);
            line.insert(QStringLiteral("report"), body);
            out << QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)) << "\n";
            continue;
        }
        auto text = [&body](const char *name) {
            // toVariant().toString() also renders numbers and booleans, so a numeric errorCode of
            // 5 prints as "5".
            return escapedForTerminal(body.value(QLatin1String(name)).toVariant().toString());
        };
        // The receipt time and peer are escaped as well, since the peer text is stored with the
        // report.
        out << "#" << report.id << " received " << escapedForTerminal(report.receivedUtc) << " from "
            << escapedForTerminal(report.peer) << "\n";
        out << "  stage: " << text("stage") << "\n";
        out << "  message: " << text("message") << "\n";
        out << "  file: " << text("file") << "\n";
        out << "  detail: " << text("detail") << "\n";
        out << "  errorCode " << text("errorCode") << ", localRevision " << text("localRevision") << ", remoteRevision "
            << text("remoteRevision") << ", clientVersion \"" << text("clientVersion") << "\", sent " << text("timeUtc")
            << " by " << text("source") << " " << text("build") << "\n";
    }
    // The count is left out in JSON mode so that every output line stays one parseable object.
    if (!json)
        out << reports.size() << " report(s)\n";
    return 0;
}

int runHistory(const Options &options)
{
    if (options.value(QStringLiteral("repo")).isEmpty())
        return usageError(QStringLiteral("history needs --repo DIR"));
    QString error;
    auto repo = Repository::open(options.value(QStringLiteral("repo")), false, &error);
    if (!repo)
        return failure(error);
    QTextStream out(stdout);
    FullVersion current;
    // Fetched once before the loop; when the repository has no current full version, no revision
    // is marked current.
    const bool hasFull = repo->currentFullVersion(&current);
    for (const RevisionInfo &info : repo->revisions()) {
        out << "revision " << info.number << "  " << info.publishedUtc << "  " << info.files << " files, " << info.bytes
            << " bytes";
        // Only revisions published with --full-version carry a full version, and only the one
        // matching the current full version gets "(current)".
        if (!info.fullVersion.isEmpty())
            out << "  full version " << info.fullVersion
                << (hasFull && current.version == info.fullVersion ? " (current)" : "");
        out << "\n";
    }
    return 0;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Drops the program name, so the first element is the command.
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty() || arguments.first() == QLatin1String("--help")
        || arguments.first() == QLatin1String("-h")) {
        // With no arguments at all the usage is an error and goes to stderr with exit code 2; an
        // explicit --help or -h goes to stdout with 0.
        std::fputs(usage, arguments.isEmpty() ? stderr : stdout);
        return arguments.isEmpty() ? 2 : 0;
    }

    Options options;
    // Starts at 1 because index 0 is the command, which is never parsed as an option.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (!argument.startsWith(QLatin1String("--")))
            return usageError(QStringLiteral("unexpected argument %1").arg(argument));
        const QString name = argument.mid(2);
        if (flagOptions.contains(name)) {
            options.insert(name, QString());
        } else if (valueOptions.contains(name)) {
            if (i + 1 >= arguments.size())
                return usageError(QStringLiteral("%1 needs a value").arg(argument));
            // The next argument is taken as the value without any check, so "--repo --json" sets
            // repo to "--json".
            options.insert(name, arguments.at(++i));
        } else {
            return usageError(QStringLiteral("unknown option %1").arg(argument));
        }
    }

    const QString &command = arguments.first();
    if (command == QLatin1String("publish"))
        return runPublish(options);
    if (command == QLatin1String("keygen"))
        return runKeygen(options);
    if (command == QLatin1String("sign"))
        return runSign(options);
    if (command == QLatin1String("serve"))
        return runServe(options);
    if (command == QLatin1String("export"))
        return runExport(options);
    if (command == QLatin1String("reports"))
        return runReports(options);
    if (command == QLatin1String("history"))
        return runHistory(options);
    // Runs only after every option parsed, so an unknown option is reported before an unknown
    // command.
    return usageError(QStringLiteral("unknown command %1").arg(command));
}
