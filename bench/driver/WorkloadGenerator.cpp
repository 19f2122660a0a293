/*
 * Writes a reproducible benchmark tree of files filled with either pseudo-random bytes or
 * word-like text, then optionally a JSON queue and a tab-separated list that give each file's
 * relative path and CRC-32. A splitmix64 generator seeded from the options draws the per-file
 * sizes. A second generator, reseeded from the seed and the file index, draws each file's content,
 * so a file's bytes depend only on those two values. Content is produced and written in 1 MiB
 * pieces through one reused buffer, and the CRC is carried from piece to piece.
 */
#include "WorkloadGenerator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <libdeflate.h>

#include <cstdio>
#include <vector>

namespace {

// splitmix64: fast, and the same sequence on every machine.
class Random
{
public:
    explicit Random(quint64 seed)
        : m_state(seed)
    { }
    quint64 next()
    {
        // Each call advances the state by a fixed odd step and mixes the result, so equal seeds
        // give equal sequences.
        quint64 z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and scales them into [0, 1); 1.0 itself never comes out.
    double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }

private:
    quint64 m_state;
};

// Bounds memory: a file of any size is made and written 1 MiB at a time.
constexpr qint64 chunkSize = 1 << 20;

void fillRandom(Random &random, char *data, qint64 size)
{
    qint64 i = 0;
    // Whole 8-byte values come first; a tail of 1 to 7 bytes takes the leading bytes of one more
    // value, so size 20 uses three values.
    for (; i + 8 <= size; i += 8) {
        const quint64 v = random.next();
        memcpy(data + i, &v, 8);
    }
    if (i < size) {
        const quint64 v = random.next();
        memcpy(data + i, &v, size_t(size - i));
    }
}

// Text-like bytes: words of a small vocabulary and numbers, so deflate shrinks them by about 3 to 4.
void fillText(Random &random, char *data, qint64 size)
{
    static const char *const words[]
        = { "quillmere", "cliente", "textura", "modelo", "som", "mapa", "nivel", "jogador", "missao", "item", "espada",
              "escudo", "poção", "dragão", "floresta", "castelo", "ponte", "rio", "montanha", "vila", "guarda",
              "tesouro", "chave", "porta", "sombra", "luz", "fogo", "gelo", "vento", "terra", "agua", "pedra" };
    constexpr int wordCount = int(sizeof(words) / sizeof(words[0]));
    qint64 i = 0;
    int onLine = 0;
    while (i < size) {
        const quint64 v = random.next();
        char piece[48];
        int length;
        // About one piece in eight is a number of at most 7 digits (at most 0xFFFFF) and the rest
        // are words; 48 bytes hold either one plus its separator.
        if ((v & 7) == 0)
            length = std::snprintf(piece, sizeof piece, "%u", unsigned((v >> 8) & 0xFFFFF));
        else
            length = std::snprintf(piece, sizeof piece, "%s", words[(v >> 8) % wordCount]);
        // Every twelfth piece ends in a newline instead of a space; the counter restarts on each
        // call, that is, on each 1 MiB piece.
        piece[length++] = (++onLine % 12 == 0) ? '\n' : ' ';
        // The last piece is cut to fit, so exactly size bytes are written.
        const qint64 take = qMin<qint64>(length, size - i);
        memcpy(data + i, piece, size_t(take));
        i += take;
    }
}

bool writeAll(QFile &file, const char *data, qint64 size)
{
    // A short write counts as a failure, just like -1.
    if (file.write(data, size) == size)
        return true;
    std::fprintf(stderr, "write failed: %s: %s\n", qPrintable(file.fileName()), qPrintable(file.errorString()));
    return false;
}

} // namespace

bool generateWorkload(const WorkloadOptions &options)
{
    Random random(options.seed);
    std::vector<char> buffer(static_cast<size_t>(chunkSize));
    QJsonArray entries;
    QByteArray list;

    for (int index = 0; index < options.count; ++index) {
        // Example: average 1000 and spread 0.5 give sizes spread over 500 to 1500. These draws use
        // the shared generator, not the content one.
        qint64 size = options.averageSize;
        if (options.sizeSpread > 0)
            size = qint64(
                double(options.averageSize) * (1.0 - options.sizeSpread + 2.0 * options.sizeSpread * random.unit()));
        // Spread the text files evenly through the tree rather than in one block.
        const bool text = options.compressible > 0
            && int(double(index + 1) * options.compressible) != int(double(index) * options.compressible);

        // With a text share of 0.25, the test above flips at indexes 3, 7, 11 and so on, one file
        // in four, and those files get .txt. Example: index 142 with 100 files per folder gives
        // prefix/d001/f00142.txt; the widths are minimums, so larger numbers just grow.
        const QString relative = QStringLiteral("%1/d%2/f%3.%4")
                                     .arg(options.prefix)
                                     .arg(index / options.filesPerFolder, 3, 10, QLatin1Char('0'))
                                     .arg(index, 5, 10, QLatin1Char('0'))
                                     .arg(text ? QStringLiteral("txt") : QStringLiteral("bin"));
        const QString path = options.root + QLatin1Char('/') + relative;
        // Creates every missing folder on the path; its result is not checked, so a failure shows
        // up at open.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // An early return leaves the files written so far in place and writes neither the queue
        // nor the list.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(file.errorString()));
            return false;
        }
        // Because this generator depends only on seed and index, a file's bytes stay the same when
        // other files' sizes change.
        Random content(options.seed * 1000003ULL + quint64(index));
        // Starting at 0 and feeding each piece in turn gives the CRC of the whole file; an empty
        // file keeps 0.
        quint32 crc = 0;
        for (qint64 done = 0; done < size;) {
            const qint64 n = qMin(chunkSize, size - done);
            if (text)
                fillText(content, buffer.data(), n);
            else
                fillRandom(content, buffer.data(), n);
            crc = libdeflate_crc32(crc, buffer.data(), size_t(n));
            if (!writeAll(file, buffer.data(), n))
                return false;
            done += n;
        }
        file.close();

        // Eight zero-padded upper-case hex digits.
        const QString crcText = QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
        entries.append(QJsonObject { { QStringLiteral("path"), relative }, { QStringLiteral("crc32"), crcText },
            { QStringLiteral("size"), size } });
        // One "relative<TAB>CRC" line per file, in index order.
        list += relative.toUtf8() + '\t' + crcText.toLatin1() + '\n';
    }

    if (!options.queuePath.isEmpty()) {
        // Every generated file goes under "atualizar", and "apagar" stays an empty array.
        const QJsonObject queue { { QStringLiteral("success"), true }, { QStringLiteral("revision"), options.revision },
            { QStringLiteral("atualizar"), entries }, { QStringLiteral("apagar"), QJsonArray() } };
        // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
        // write leaves any earlier queue as it was.
        QSaveFile file(options.queuePath);
        const QByteArray bytes = QJsonDocument(queue).toJson(QJsonDocument::Compact);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(options.queuePath));
            return false;
        }
    }
    if (!options.listPath.isEmpty()) {
        QSaveFile file(options.listPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(list) != list.size() || !file.commit()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(options.listPath));
            return false;
        }
    }
    return true;
}
