#pragma once

#include "ZipBuilder.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QStringList>

// Archives described as tables, and folders read back as tables, for the extraction and installation tests.

using Entries = QList<QPair<QString, QByteArray>>; // a name ending in "/" is a folder entry
using FileMap = QMap<QString, QByteArray>;

Q_DECLARE_METATYPE(Entries)
Q_DECLARE_METATYPE(FileMap)

inline ZipBuilder builderFor(const Entries &entries)
{
    ZipBuilder builder;
    for (const auto &entry : entries) {
        if (entry.first.endsWith(QLatin1Char('/')) || entry.first.endsWith(QLatin1Char('\\')))
            builder.addFolder(entry.first);
        else
            builder.addFile(entry.first, entry.second);
    }
    return builder;
}

// Every file under folder, by path relative to it, with its content.
inline FileMap filesUnder(const QString &folder)
{
    FileMap files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            files.insert(QDir(folder).relativeFilePath(path), file.readAll());
    }
    return files;
}

inline QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}
