#pragma once
/// The receiving application's windows as the program shows them. Only the first-run tour has a
/// window so far; the rest of the interface shows nothing yet.

#include "Glue/SVSUserInterface.h"

#include <memory>

class GWWindowController;

class SVSApplicationWindows : public SVSHeadlessUserInterface
{
public:
    SVSApplicationWindows();
    ~SVSApplicationWindows() override;

    bool makeTourWindow(const QString &jsonConfig) override;
    void beginTour(std::function<void()> completion) override;
    GWWindowController *tourWindow() const { return m_tour.get(); }

private:
    std::unique_ptr<GWWindowController> m_tour;
};
