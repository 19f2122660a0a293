#pragma once

#include <QByteArray>
#include <QString>

// Sets or clears the immutable attribute of a file or folder, which even root cannot then change or
// delete; false when the file system or our rights do not allow it.
bool setImmutable(const QString &path, bool on);

// Marks a file or folder immutable and lifts the mark again on destruction, so that the temporary
// folder can be cleaned up.
class ImmutableFile
{
public:
    explicit ImmutableFile(const QString &path);
    ~ImmutableFile();
    ImmutableFile(const ImmutableFile &) = delete;
    ImmutableFile &operator=(const ImmutableFile &) = delete;

    bool isSet() const { return m_set; }

private:
    QString m_path;
    bool m_set = false;
};
