/*
 * Registers itself as the QDesktopServices handler for http and https on construction, records
 * each URL handed over, and unregisters both schemes on destruction.
 */
#include "PageCatcher.h"

#include <QDesktopServices>

namespace apptest {

namespace {
const char *const kSchemes[] = {"http", "https"};
}

PageCatcher::PageCatcher()
{
    for (const char *scheme : kSchemes)
        QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
}

PageCatcher::~PageCatcher()
{
    for (const char *scheme : kSchemes)
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
}

void PageCatcher::open(const QUrl &url)
{
    pages << url;
}

} // namespace apptest
