#pragma once

#include <QString>

// Deterministic client trees for the benchmarks: the same options always give the same bytes, so
// every run and every peer works on identical data.
struct WorkloadOptions
{
    QString root; // files land under root + "/" + prefix
    QString prefix; // relative to the data folder, e.g. "client/small"
    int count = 0; // number of files
    qint64 averageSize = 0; // bytes
    double sizeSpread = 0.0; // 0: every file averageSize; s: sizes uniform in avg*(1-s) .. avg*(1+s)
    double compressible = 0.0; // share of files holding text-like data instead of random bytes
    int filesPerFolder = 100; // files per sub-folder
    quint64 seed = 1;
    qint64 revision = 2; // "revision" of the queue written beside the tree
    QString queuePath; // schema-5 queue listing every file, empty for none
    QString listPath; // "path<TAB>CRC" per line, empty for none
};

// Writes the tree, the queue and the list. False with a message on stderr when a write fails.
bool generateWorkload(const WorkloadOptions &options);
