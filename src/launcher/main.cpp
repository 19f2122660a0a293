#include "launcher/VexelQuillmere.h"
#include "service/HttpTransport.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // libcurl's global set-up must happen before any thread exists.
    initializeHttp();
    VexelQuillmere window;
    window.show();
    return app.exec();
}
