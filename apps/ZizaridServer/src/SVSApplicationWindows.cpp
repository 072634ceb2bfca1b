#include "SVSApplicationWindows.h"

#include "Glue/SVSAppController.h"
#include "mainwindow/SVSMainWindowController.h"

#include "dizevozov/GWWindowController.h"

#include <QWidget>

SVSApplicationWindows::SVSApplicationWindows() = default;

SVSApplicationWindows::~SVSApplicationWindows() = default;

bool SVSApplicationWindows::makeTourWindow(const QString &jsonConfig)
{
    // The pages are built in beside the configuration, under the application's resource prefix.
    m_tour = std::make_unique<GWWindowController>(jsonConfig, QStringLiteral(":/ZizaridServer"));
    return true;
}

void SVSApplicationWindows::beginTour(std::function<void()> completion)
{
    if (m_tour)
        m_tour->beginTourWithCompletion(std::move(completion));
    else if (completion)
        completion();
}

// ---- Main window ----

void SVSApplicationWindows::setMainWindowDelegate(std::shared_ptr<SVSMainWindowDelegate> delegate)
{
    m_mainWindowDelegate = std::move(delegate);
}

void SVSApplicationWindows::showMainWindow(bool withStatusItem)
{
    if (!m_mainWindow) {
        if (!m_mainWindowDelegate && SVSAppController::sharedController())
            m_mainWindowDelegate = SVSMainWindowDelegateForController(*SVSAppController::sharedController());
        if (!m_mainWindowDelegate)
            return;
        m_mainWindow = std::make_unique<SVSMainWindowController>(m_mainWindowDelegate);
    }
    m_mainWindow->setStatusItem(withStatusItem);
    m_mainWindow->showWindow();
}

bool SVSApplicationWindows::isMainWindowVisible() const
{
    return m_mainWindow && m_mainWindow->window()->isVisible();
}

void SVSApplicationWindows::closeMainWindow()
{
    if (m_mainWindow)
        m_mainWindow->window()->close();
}

// What the controller tells a window that is not there yet goes nowhere: it reads everything
// again when it is made.
#define SVS_TO_MAIN_WINDOW(call)                                                                   \
    do {                                                                                           \
        if (m_mainWindow)                                                                          \
            m_mainWindow->call;                                                                    \
    } while (false)

void SVSApplicationWindows::setMainWindowStatusItem(bool hasStatusItem) { SVS_TO_MAIN_WINDOW(setStatusItem(hasStatusItem)); }
void SVSApplicationWindows::updateInterface() { SVS_TO_MAIN_WINDOW(updateInterface()); }
void SVSApplicationWindows::updateVolume() { SVS_TO_MAIN_WINDOW(updateVolume()); }
void SVSApplicationWindows::setMuted(bool muted) { SVS_TO_MAIN_WINDOW(setMuted(muted)); }
void SVSApplicationWindows::connectionPeerNameDidChange() { SVS_TO_MAIN_WINDOW(connectionPeerNameDidChange()); }
void SVSApplicationWindows::updateRemoteSpeakers() { SVS_TO_MAIN_WINDOW(updateRemoteSpeakers()); }
void SVSApplicationWindows::mainWindowApplicationWillTerminate() { SVS_TO_MAIN_WINDOW(applicationWillTerminate()); }
void SVSApplicationWindows::setTrackInfo(const std::shared_ptr<SVSTrackInfo> &trackInfo) { SVS_TO_MAIN_WINDOW(setTrackInfo(trackInfo)); }
void SVSApplicationWindows::setArtwork(const QImage &image) { SVS_TO_MAIN_WINDOW(setArtwork(image)); }
void SVSApplicationWindows::updateZizaridMetadata(const SVSSenderMetadata &metadata) { SVS_TO_MAIN_WINDOW(updateZizaridMetadata(metadata)); }
void SVSApplicationWindows::clearMetadata() { SVS_TO_MAIN_WINDOW(clearMetadata()); }

#undef SVS_TO_MAIN_WINDOW
