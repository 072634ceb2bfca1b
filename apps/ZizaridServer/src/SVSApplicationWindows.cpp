#include "SVSApplicationWindows.h"

#include "dizevozov/GWWindowController.h"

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
