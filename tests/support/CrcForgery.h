#pragma once

// Other bytes with the same size and CRC-32: what anyone on the way can make of a file that only a
// CRC protects. Header-only; needs libdeflate.

#include <QByteArray>
#include <QtAlgorithms>

#include <libdeflate.h>

namespace testsupport {

inline quint32 crc32Of(const QByteArray &bytes)
{
    return quint32(libdeflate_crc32(0, bytes.constData(), size_t(bytes.size())));
}

// wanted with the four bytes at offset rewritten so that its CRC-32 equals that of original (same
// size). For a fixed length the CRC is affine in the message bits, so the four bytes solve a
// 32-by-32 system over GF(2).
inline QByteArray forgeCrc32(const QByteArray &original, QByteArray wanted, int offset)
{
    Q_ASSERT(original.size() == wanted.size() && offset + 4 <= wanted.size());
    for (int i = 0; i < 4; ++i)
        wanted[offset + i] = 0;
    const quint32 base = crc32Of(wanted);
    // Column b: how flipping bit b of the four bytes changes the CRC.
    quint32 columns[32];
    for (int b = 0; b < 32; ++b) {
        QByteArray flipped = wanted;
        flipped[offset + b / 8] = char(1 << (b % 8));
        columns[b] = crc32Of(flipped) ^ base;
    }
    const quint32 target = crc32Of(original) ^ base;
    // Gauss-Jordan on rows = CRC bits; each row holds its 32 coefficients and the target bit.
    quint64 rows[32];
    for (int r = 0; r < 32; ++r) {
        quint64 row = 0;
        for (int b = 0; b < 32; ++b)
            row |= quint64((columns[b] >> r) & 1u) << b;
        rows[r] = row | (quint64((target >> r) & 1u) << 32);
    }
    for (int b = 0, r = 0; b < 32 && r < 32; ++b) {
        int pivot = r;
        while (pivot < 32 && !((rows[pivot] >> b) & 1u))
            ++pivot;
        if (pivot == 32)
            continue;
        qSwap(rows[r], rows[pivot]);
        for (int other = 0; other < 32; ++other) {
            if (other != r && ((rows[other] >> b) & 1u))
                rows[other] ^= rows[r];
        }
        ++r;
    }
    quint32 bits = 0;
    for (const quint64 row : rows) {
        const quint64 coefficients = row & 0xFFFFFFFFu;
        if (coefficients)
            bits |= quint32((row >> 32) & 1u) << qCountTrailingZeroBits(coefficients);
    }
    for (int i = 0; i < 4; ++i)
        wanted[offset + i] = char((bits >> (8 * i)) & 0xFF);
    return wanted;
}

} // namespace testsupport
