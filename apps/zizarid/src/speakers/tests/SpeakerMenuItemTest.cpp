/*
 * Checks the menu action a speaker builds for itself. One test walks a table of speaker states,
 * comparing the action's look with each row and then triggering it to see which call reaches the
 * speaker; the other covers the icon.
 */
#include "speakers/CWSpeaker.h"

#include "RecordingSpeaker.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QPixmap>

namespace {
class IconSpeaker : public RecordingSpeaker
{
public:
    using RecordingSpeaker::RecordingSpeaker;
    // A solid pixmap that is not marked as a mask, so a mask flag on the action's icon can only
    // come from menuItemWithIcon.
    QIcon icon() const override
    {
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::black);
        return QIcon(pixmap);
    }
};
} // namespace

TEST(CWSpeakerMenuItem, ByState)
{
    struct Case
    {
        std::uint32_t state;
        bool enabled;
        bool checked;
        // Whether the action carries its speaker as data and triggering it reaches that speaker.
        bool actionable;
    };
    const Case cases[] = {
        {CWSpeakerStateIdle, true, false, true},
        {CWSpeakerStateConnected, true, true, true},
        {CWSpeakerStateConnecting, false, true, false},
        {CWSpeakerStateDisconnecting, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        auto speaker = std::make_shared<RecordingSpeaker>("id", "Living Room");
        speaker->setSpeakerState(c.state);
        const std::unique_ptr<QAction> item = speaker->menuItemWithIcon(false);
        EXPECT_EQ(item->text(), "Living Room");
        EXPECT_TRUE(item->shortcut().isEmpty());
        EXPECT_EQ(item->isEnabled(), c.enabled);
        EXPECT_TRUE(item->isCheckable());
        EXPECT_EQ(item->isChecked(), c.checked);
        EXPECT_TRUE(item->icon().isNull());
        // For the two states in between, the data must not yield this speaker.
        EXPECT_EQ(item->data().value<std::shared_ptr<CWSpeaker>>() == speaker, c.actionable);

        // Triggering goes to toggleTransmit: idle connects, connected disconnects.
        const int connects = speaker->connects, disconnects = speaker->disconnects;
        // Triggering an enabled checkable action also flips its check mark, so the checks above
        // have to come first.
        item->trigger();
        if (c.actionable && c.state == CWSpeakerStateIdle)
            EXPECT_EQ(speaker->connects, connects + 1);
        else if (c.actionable)
            EXPECT_EQ(speaker->disconnects, disconnects + 1);
        else
            EXPECT_TRUE(speaker->connects == connects && speaker->disconnects == disconnects);
    }
}

TEST(CWSpeakerMenuItem, IconIsATemplateShownAlways)
{
    auto speaker = std::make_shared<IconSpeaker>("id", "Desk");
    const std::unique_ptr<QAction> item = speaker->menuItemWithIcon(true);
    EXPECT_FALSE(item->icon().isNull());
    EXPECT_TRUE(item->icon().isMask());
    EXPECT_TRUE(item->isIconVisibleInMenu());
    EXPECT_FALSE(speaker->icon().isMask()) << "the speaker's own icon is left as it is";
}
