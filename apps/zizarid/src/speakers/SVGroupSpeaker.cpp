/*
 * Switches a set of speakers through the application's cabinet: connect and disconnect take a
 * speaker list from it, narrow the list with members(), and forward the call to what is left. The
 * group's own state is set last and does not wait for the members' results. Editing the member map
 * touches no connection; it takes effect at the next connect or disconnect.
 */
#include "speakers/SVGroupSpeaker.h"

#include "foundation/Assert.h"
#include "foundation/NotificationCenter.h"
#include "shell/CWAppController.h"
#include "speakers/CWSpeakerCabinetInterface.h"
#include "speakers/SVImages.h"
#include "virirez/FNCategories.h"

namespace {
std::shared_ptr<CWSpeakerCabinetInterface> applicationCabinet()
{
    // Without a controller there is no cabinet, and the group then changes only its own state.
    CWAppController *controller = CWAppController::sharedController();
    return controller ? controller->speakerCabinet() : nullptr;
}
} // namespace

// Only a null identifier is replaced; an empty one is kept as given.
SVGroupSpeaker::SVGroupSpeaker(const QString &name, const QString &longIdentifier)
    : _longIdentifier(longIdentifier.isNull() ? QStringLiteral("com.rizudoza.group.%1").arg(uuidString()) : longIdentifier),
      _name(name)
{
    if (name.isNull())
        foundation::detail::parameterAssertionFailed(__FILE__, __LINE__, __func__, "name != nil");
}

SVGroupSpeaker::~SVGroupSpeaker() = default;

QString SVGroupSpeaker::name() const
{
    return _name;
}

QString SVGroupSpeaker::longIdentifier() const
{
    return _longIdentifier;
}

QStringList SVGroupSpeaker::surveyDeviceTags() const
{
    return {QStringLiteral("Group")};
}

unsigned SVGroupSpeaker::speakerType() const
{
    return CWSpeakerTypeGroup;
}

QIcon SVGroupSpeaker::icon() const
{
    return SVImageNamed(QStringLiteral("sv_icon_group"));
}

QList<std::shared_ptr<CWSpeaker>> SVGroupSpeaker::members(const QList<std::shared_ptr<CWSpeaker>> &speakers) const
{
    QList<std::shared_ptr<CWSpeaker>> found;
    for (const auto &speaker : speakers) {
        // A member that is itself a group is left alone: two saved groups naming each other
        // would otherwise connect (and disconnect) each other without end.
        if (speaker && speaker.get() != this && speaker->speakerType() != CWSpeakerTypeGroup
            && _speakers.contains(speaker->longIdentifier()))
            found << speaker;
    }
    return found;
}

void SVGroupSpeaker::connect()
{
    if (state() == CWSpeakerStateConnected)
        return;
    if (const auto cabinet = applicationCabinet()) {
        for (const auto &member : members(cabinet->allSpeakers())) {
            // Members in another state, such as already connected ones, are left as they are.
            if (member->state() == CWSpeakerStateIdle)
                member->connectWithAutoStart(didAutoStart(), isNonInteractive());
        }
    }
    setSpeakerState(CWSpeakerStateConnected);
}

void SVGroupSpeaker::disconnect()
{
    if (state() == CWSpeakerStateIdle)
        return;
    if (const auto cabinet = applicationCabinet()) {
        // The group keeps no record of which members it connected, so one that was connected
        // separately is disconnected too.
        for (const auto &member : members(cabinet->connectedSpeakers()))
            member->disconnect();
    }
    setSpeakerState(CWSpeakerStateIdle);
}

void SVGroupSpeaker::setName(const QString &name)
{
    if (name.isNull())
        foundation::detail::parameterAssertionFailed(__FILE__, __LINE__, __func__, "name != nil");
    // An unchanged name returns early, so observers hear of real changes only.
    if (name == _name)
        return;
    _name = name;
    NotificationCenter::defaultCenter().postNotification(CWSpeakerDidChangeNameNotification, notificationObject());
}

void SVGroupSpeaker::addSpeaker(const QString &longIdentifier, const QString &name)
{
    _speakers.insert(longIdentifier, name);
}

void SVGroupSpeaker::removeSpeaker(const QString &longIdentifier)
{
    // If the group is connected, the removed speaker stays connected, and a later disconnect of
    // the group passes it by.
    _speakers.remove(longIdentifier);
}

QMap<QString, QString> SVGroupSpeaker::speakers() const
{
    return _speakers;
}
