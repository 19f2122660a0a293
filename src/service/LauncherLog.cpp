#include "service/LauncherLog.h"

#include <QDateTime>
#include <QFile>
#include <QTextStream>

void writeLogLine(const QString &message)
{
    QFile file(QStringLiteral("launcher.log"));
    if (!file.open(QIODevice::Append | QIODevice::Text))
        return;
    QTextStream stream(&file);
    // UTF-8 whatever the process locale says, so that a C locale cannot turn "Ç" into "?".
    stream.setCodec("UTF-8");
    stream << '[' << QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")) << "] " << message
           << '\n';
}
