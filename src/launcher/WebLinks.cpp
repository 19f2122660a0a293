/*
 * Every link the launcher opens passes through here, and only http or https addresses with a host
 * reach the browser.
 */
#include "launcher/WebLinks.h"

#include <QDesktopServices>
#include <QUrl>

bool openWebAddress(const QString &address)
{
    const QUrl url(address, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return false;
    QDesktopServices::openUrl(url);
    return true;
}
