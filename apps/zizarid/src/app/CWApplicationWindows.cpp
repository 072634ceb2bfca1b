#include "app/CWApplicationWindows.h"

#include "app/CWAudioBoardInterface.h"
#include "app/speakerwindow/SVSpeakerWindowController.h"
#include "shell/CWAppController.h"

#include <QMainWindow>

CWApplicationWindows::CWApplicationWindows(CWAppController &controller) : m_controller(controller) {}

CWApplicationWindows::~CWApplicationWindows() = default;

void CWApplicationWindows::createSpeakerWindow()
{
    if (m_speakerWindow)
        return;
    SVSpeakerWindowController::Environment environment;
    if (const auto board = m_controller.audioBoard()) {
        environment.cabinet = board->fullSpeakerCabinet();
        environment.audioSource = board->audioSource();
    }
    m_speakerWindow = std::make_unique<SVSpeakerWindowController>(std::move(environment));
    // The window asked for the source's title while it was being made, before it was ours to show it.
    m_speakerWindow->audioSourceChangedTarget();
}

QWidget *CWApplicationWindows::speakerWindow() const
{
    return m_speakerWindow ? m_speakerWindow->window() : nullptr;
}

void CWApplicationWindows::showSpeakerWindow()
{
    if (m_speakerWindow)
        m_speakerWindow->showWindow();
}

void CWApplicationWindows::hideSpeakerWindow()
{
    if (m_speakerWindow)
        m_speakerWindow->window()->close();
}

std::optional<bool> CWApplicationWindows::isSpeakerWindowVisible() const
{
    if (!m_speakerWindow)
        return std::nullopt;
    return m_speakerWindow->window()->isVisible();
}

bool CWApplicationWindows::hasVisibleWindows() const
{
    return m_speakerWindow && m_speakerWindow->window()->isVisible();
}

void CWApplicationWindows::setAudioSourceTitle(const QString &title, const QIcon &icon)
{
    if (m_speakerWindow)
        m_speakerWindow->setAudioSourceTitle(title, icon);
}
