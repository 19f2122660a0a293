#pragma once

// Shared by the window tests: a data folder in a temporary directory, the news file, message
// boxes closed by the test, mouse events delivered as the platform delivers them.

#include "launcher/VexelQuillmere.h"
#include "service/DataFolder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

// A data folder of our own, with a news file unless told otherwise.
class DataFolderFixture
{
public:
    DataFolderFixture()
    {
        QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
        QDir().mkpath(path() + QStringLiteral("/news"));
        QDir().mkpath(path() + QStringLiteral("/client"));
        setDataFolderPathForTesting(path());
    }
    ~DataFolderFixture() { setDataFolderPathForTesting(QString()); }

    QString path() const { return dir.path() + QStringLiteral("/data"); }
    QString clientFolder() const { return path() + QStringLiteral("/client/"); }
    QString newsFile() const { return path() + QStringLiteral("/news/news-content.xml"); }

    void writeFile(const QString &file, const QByteArray &content) const
    {
        QFile out(file);
        QVERIFY2(out.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(out.errorString()));
        QCOMPARE(out.write(content), qint64(content.size()));
    }
    void writeNews(const QByteArray &xml) const { writeFile(newsFile(), xml); }
    void writeEmptyNews() const { writeNews("<content/>"); }
    void addClient(const QString &name) const { writeFile(clientFolder() + name, "client"); }

private:
    QTemporaryDir dir;
};

// Closes every modal message box as soon as it shows, pressing its Ok button, and keeps what it showed.
class MessageBoxCloser : public QObject
{
public:
    struct Shown
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QWidget *parent;
    };

    MessageBoxCloser()
    {
        connect(&timer, &QTimer::timeout, this, [this]() {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            shown.append({ box->windowTitle(), box->text(), box->icon(), box->standardButtons(), box->parentWidget() });
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
        });
        timer.start(5);
    }

    QList<Shown> shown;

private:
    QTimer timer;
};

// Mouse events go to the deepest widget and travel up to the window while nobody accepts them,
// as QApplication delivers them from the platform.
inline void sendMouse(
    QWidget *target, QEvent::Type type, const QPoint &local, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, local, target->window()->mapFromGlobal(target->mapToGlobal(local)),
        target->mapToGlobal(local), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

template<typename T> T *widget(VexelQuillmere &window, const char *name)
{
    return window.findChild<T *>(QString::fromLatin1(name));
}
