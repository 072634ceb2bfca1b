/*
 * Wraps a CWAudioBoard in the narrower interface that the application controller works with. The
 * wrapper owns the board, and its calls go through to the board or to the board's audio source;
 * its only other state is the observer that reports a changed source target. The factory function
 * first clears away what an earlier run may have left behind and then builds the wrapper, so an
 * exception thrown while the board is being made passes on to the caller.
 */
#include "app/CWApplicationBoard.h"

#include "deriviru/LMKSystemCaptureSink.h"
#include "foundation/NotificationCenter.h"
#include "remote/CWRemoteControlUnit.h"
#include "speakers/CWAudioBoard.h"
#include "speakers/CWAudioBoardMetadata.h"
#include "speakers/CWAudioSource.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeakerCabinet.h"

namespace {

// The board as the controller sees it.
class ApplicationBoard : public CWAudioBoardInterface
{
public:
    // No stored form becomes an invalid QVariant, which tells the board to start fresh; an empty
    // map would still be passed on as a map.
    explicit ApplicationBoard(const std::optional<QVariantMap> &representation)
        : m_board(std::make_unique<CWAudioBoard>(representation ? QVariant(*representation) : QVariant(), environment()))
    {
    }
    static CWAudioBoard::Environment environment()
    {
        CWAudioBoard::Environment environment;
        // The board calls this with a cabinet and a source when it makes its remote-control unit;
        // remoteControlUnit() below casts back to the same type.
        environment.remoteControlUnit = [](CWSpeakerCabinet &cabinet, CWAudioSource &source) {
            return std::make_unique<CWRemoteControlUnit>(cabinet, source);
        };
        return environment;
    }
    QVariantMap plistRepresentation() const override { return m_board->plistRepresentation(); }
    void willTerminate() override { m_board->willTerminate(); }
    std::shared_ptr<CWSpeakerCabinetInterface> speakerCabinet() const override { return m_board->speakerCabinet(); }
    CWSpeakerMetadataProvider *metadataProvider() const override { return m_board->boardMetadata().get(); }
    std::shared_ptr<CWAudioTarget> sourceTarget() const override { return m_board->audioSource().target(); }
    void setSourceTarget(std::shared_ptr<CWAudioTarget> target) override { m_board->audioSource().setTarget(std::move(target)); }
    void setInitialSourceTarget(std::shared_ptr<CWAudioTarget> target) override
    {
        m_board->audioSource().setInitialTarget(std::move(target));
    }
    void setSourceTargetObserver(std::function<void()> observer) override
    {
        // The old observer goes first, so at most one is called for each change, and an empty
        // function leaves none.
        m_targetObserver.removeAll();
        if (observer)
            m_targetObserver.observe(CWAudioSourceChangedTargetNotification, &m_board->audioSource(),
                                     [observer = std::move(observer)](const Notification &) { observer(); });
    }
    bool isSourceStarted() const override { return m_board->audioSource().isStarted(); }
    CWAudioSource *audioSource() const override { return &m_board->audioSource(); }
    std::shared_ptr<CWSpeakerCabinet> fullSpeakerCabinet() const override { return m_board->speakerCabinet(); }
    CWRemoteControlUnit *remoteControlUnit() const override
    {
        // The cast gives null when there is no unit or when it is of another type, so callers must
        // test the result.
        return dynamic_cast<CWRemoteControlUnit *>(m_board->remoteControlUnit());
    }

private:
    std::unique_ptr<CWAudioBoard> m_board;
    NotificationObserver m_targetObserver;
};

} // namespace

std::shared_ptr<CWAudioBoardInterface> CWMakeApplicationBoard(const std::optional<QVariantMap> &representation)
{
    // A run that ended without giving its capture sink back (a crash, a kill) left it as the
    // default output, where nothing the desktop plays is heard: remove it and restore the output
    // it displaced before the board reads the devices.
    LMKSystemCaptureSink::removeLeftovers();
    return std::make_shared<ApplicationBoard>(representation);
}
