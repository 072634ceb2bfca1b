#include "SVSApplicationWindows.h"

#include "Glue/SVSAppController.h"
#include "SVSPreferencesWindow.h"
#include "SVSStatusItemController.h"

#include "dizevozov/GWWindowController.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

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

SVSStatusItemController &SVSApplicationWindows::statusItemController()
{
    if (!m_statusItemController) {
        m_statusItemController = std::make_unique<SVSStatusItemController>();
        QMenu *menu = m_statusItemController->menu();
        SVSStatusItemController *status = m_statusItemController.get();
        QAction *preferences = menu->addAction(QStringLiteral("Preferences…"));
        QObject::connect(preferences, &QAction::triggered, menu, [this, status, preferences] {
            status->prepareForMenuItemAction(preferences);
            showPreferencesWindow();
        });
        QAction *quit = menu->addAction(QCoreApplication::translate("SVSApplicationWindows", "Quit %1")
                                            .arg(QCoreApplication::applicationName()));
        QObject::connect(quit, &QAction::triggered, menu, [] {
            if (auto *controller = SVSAppController::sharedController())
                controller->terminate();
        });
    }
    return *m_statusItemController;
}

void SVSApplicationWindows::showStatusItem()
{
    statusItemController().showStatusItem();
}

void SVSApplicationWindows::removeStatusItemIfNecessary()
{
    if (m_statusItemController)
        m_statusItemController->removeStatusItemIfNecessary();
}

void SVSApplicationWindows::updateStatus()
{
    statusItemController().updateStatus();
}

void SVSApplicationWindows::setTrackInfo(const std::shared_ptr<SVSTrackInfo> &trackInfo)
{
    statusItemController().setTrackInfo(trackInfo);
}

void SVSApplicationWindows::setArtwork(const QImage &image)
{
    statusItemController().setTrackImage(image);
}

void SVSApplicationWindows::updateZizaridMetadata(const SVSSenderMetadata &metadata)
{
    statusItemController().updateZizaridMetadata(metadata);
}

void SVSApplicationWindows::clearMetadata()
{
    statusItemController().clearMetadata();
}

void SVSApplicationWindows::enableSpeakerEditing(bool enabled)
{
    if (m_preferencesWindow)
        m_preferencesWindow->enableSpeakerEditing(enabled);
}

void SVSApplicationWindows::showPreferencesWindow()
{
    if (!m_preferencesWindow) {
        SVSPreferencesWindow::Environment environment;
        if (auto *controller = SVSAppController::sharedController())
            environment.preferences = &controller->preferences();
        m_preferencesWindow = std::make_unique<SVSPreferencesWindow>(environment);
    }
    m_preferencesWindow->showWindow();
}
