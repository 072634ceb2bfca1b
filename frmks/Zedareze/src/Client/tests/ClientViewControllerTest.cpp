// A hosted interface's controller and view on a virtual X display, against a host end of the
// per-view connection played by the test: what the host hears of the client window, what it may
// ask of it (sizes, sheets, pings, events it did not handle) and what it never gets back.

#include "ClientTestSupport.h"
#include "ZedarezeTestSupport.h"

#include "Client/ZedarezeClientEvents.h"
#include "Client/ZedarezeClientView.h"
#include "Client/ZedarezeClientViewController.h"
#include "Hosting/KSAURegistration.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Shared/KSAUSecureEvent.h"
#include "Shared/KSAUViewSizingPolicy.h"
#include "Instance/KSAUInstance.h"
#include "Views/KSAURemoteViewSource.h"
#include "Views/KSAUView.h"
#include "Views/KSAUViewResizeHandle.h"
#include "xpc/XPCListener.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QUuid>
#include <QWindow>

using namespace zedareze::client_test;
using namespace zedareze::test;
using namespace std::chrono_literals;

namespace {

// The two messages the tests count on the host's side: a new state of the client's window, and an
// event the client passes on.
const QString kStateUpdate = QStringLiteral("clientWindowUpdatedWithState:isLiveResize:");
const QString kHostEvent = QStringLiteral("hostWindowDidNotHandleEventWithEvent:");

/// The host's end of the per-view connection: it records what the client sends and calls the
/// client's controller.
class ViewHostEnd : public XPCListenerDelegate
{
public:
    // The delegate is set before the listener is resumed, so that the first connection already
    // finds it.
    ViewHostEnd()
    {
        listener = XPCListener::anonymousListener();
        listener->setDelegate(this);
        listener->resume();
    }
    // The listener knows this object by a plain pointer, so the delegate is cleared first. After
    // that no new connection can be handed to an object being destroyed.
    ~ViewHostEnd() override
    {
        listener->setDelegate(nullptr);
        listener->invalidate();
        if (connection)
            connection->invalidate();
    }
    // Everything is set up before `resume()`, as messages may arrive from then on. With several
    // controllers `connection` is the last one accepted, while `host` records for all of them.
    bool shouldAcceptNewConnection(XPCListener &, std::shared_ptr<XPCConnection> accepted) override
    {
        accepted->setExportedInterface(ZedarezeHostViewControllerXPCInterface());
        accepted->setExportedObject(host);
        accepted->setRemoteObjectInterface(ZedarezeClientViewControllerXPCInterace());
        // The handler owns a share of the flag and not a pointer to this object, so it may still
        // run after the host end is gone.
        accepted->setInvalidationHandler([flag = invalidated] { flag->store(true); });
        accepted->resume();
        connection = accepted;
        return true;
    }
    // The endpoint is how a controller made from this state finds its way back to the listener.
    // One flag rules both the width and the height.
    std::shared_ptr<KSAUServiceWindowInitialState> windowInfo(const QSizeF &size, bool resizable) const
    {
        return std::make_shared<KSAUServiceWindowInitialState>(QRectF(QPointF(), size), 0, 0, listener->endpoint(),
                                                               std::make_shared<KSAUViewSizingPolicy>(resizable, resizable));
    }
    /// Calls the client; waits for the connection first.
    void call(const QString &selector, const QVariantList &arguments = {}, XPCReplyBlock reply = {})
    {
        // A failed expectation does not leave the function, hence the second look at the pointer
        // before it is used.
        EXPECT_TRUE(waitFor([&] { return connection != nullptr; }));
        if (connection)
            connection->remoteObjectProxy().invoke(selector, arguments, std::move(reply));
    }
    int count(const QString &selector) const { return int(host->calls(selector).size()); }

    std::shared_ptr<XPCListener> listener;
    std::shared_ptr<XPCConnection> connection;
    std::shared_ptr<RecordingExportedObject> host = std::make_shared<RecordingExportedObject>();
    std::shared_ptr<std::atomic<bool>> invalidated = std::make_shared<std::atomic<bool>>(false);
};

// Null for a value that is not a window state, which is how the tests recognise a refused size
// request.
std::shared_ptr<const KSAUClientWindowState> stateOf(const QVariant &value)
{
    return XPCObjectCast<KSAUClientWindowState>(value);
}

/// Records the key presses a widget receives and whether each came from the host.
class KeyRecorder : public QObject
{
public:
    // Returning false lets the event go on to the widget, so recording does not change what is
    // tested. The mark is read here, while the event still exists.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress)
            presses.append({static_cast<QKeyEvent *>(event)->text(), KSAUEventCameFromHost(*event)});
        return false;
    }
    QList<std::pair<QString, bool>> presses;
};

// The key code is the same whatever the character, so this suits tests that go by the text and the
// modifiers.
KSAUEvent keyDown(const QString &character, quint64 modifiers = 0)
{
    KSAUEvent event;
    event.type = KSAUEvent::Type::KeyDown;
    event.characters = character;
    event.charactersIgnoringModifiers = character;
    event.modifierFlags = modifiers;
    event.keyCode = 25;
    return event;
}

/// Answers an effect container's requests with a controller for the test's host end, as the host
/// client's source would.
class HostEndViewSource : public KSAURemoteViewSource
{
public:
    // The host end is held by reference and must outlive the source.
    HostEndViewSource(ViewHostEnd &host, KSAURegistrationPtr registration) : m_host(host), m_registration(std::move(registration)) {}
    // Answers before it returns; the instance and the margins play no part.
    void requestRemoteView(const std::shared_ptr<KSAUInstance> &, const QMargins &, Completion completion) override
    {
        const auto controller = ZedarezeClientViewController::create(m_host.windowInfo(QSizeF(300, 200), true), m_registration);
        // The local pointer ends with this function and the completion gets a bare one, so the
        // view has to keep its controller alive.
        controller->view()->retainController(controller);
        completion(controller->view(), controller.get());
    }

private:
    ViewHostEnd &m_host;
    KSAURegistrationPtr m_registration;
};

class ZedarezeClientViewControllerTest : public ::testing::Test
{
protected:
    // The classes are registered before any controller exists, so that both ends can read each
    // other's objects from the first message on.
    void SetUp() override
    {
        KSAUClientWindowState::registerClass();
        KSAUServiceWindowInitialState::registerClass();
        KSAUViewSizingPolicy::registerClass();
        KSAUSecureEvent::registerClass();
        window.resize(640, 480);
        window.setWindowTitle(QStringLiteral("effects"));
    }
    // The modal session belongs to the class and not to a controller, so one left running would
    // carry over into the next test.
    void TearDown() override { ZedarezeClientViewController::stopModalSession(); }

    /// A controller for a unit of the test's, its view in the test's window, the window shown.
    std::shared_ptr<ZedarezeClientViewController> showController(const QSizeF &size = QSizeF(300, 200), bool resizable = true)
    {
        // The view is put into the window before that is shown, so the window's first appearance
        // already includes it.
        auto controller = ZedarezeClientViewController::create(hostEnd.windowInfo(size, resizable), registration);
        controller->view()->setParent(&window);
        // Away from the window's corner, the view's frame and the event positions differ from the
        // window's own, and a mix-up of the two would show.
        controller->view()->move(20, 30);
        window.show();
        EXPECT_TRUE(waitFor([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
        // Settled as the key window, so that activation sends nothing later.
        window.activateWindow();
        // The result is deliberately not checked: on a display that does not activate windows this
        // costs five seconds but does not fail the test.
        waitFor([&] { return window.isActiveWindow(); }, 5s);
        // One recorded update also proves that the connection was accepted and carries messages.
        EXPECT_TRUE(waitFor([&] { return hostEnd.count(kStateUpdate) > 0; }));
        return controller;
    }

    // Members are destroyed in reverse order: the window goes first with any view still in it,
    // then the registration, the host end, and the home folder last.
    PrivateHome home;
    ViewHostEnd hostEnd;
    KSAURegistrationPtr registration =
        std::make_shared<KSAURegistration>(unit(QStringLiteral("aufx.Vwct.vwct"), QStringLiteral("Views")),
                                           QUuid::createUuid().toString(QUuid::WithoutBraces));
    QWidget window;
};

} // namespace

// Nothing is shown here, so the size and the constraints must already be there when `create`
// returns.
TEST_F(ZedarezeClientViewControllerTest, TheViewTakesTheHostsSizeAndTheSizingPolicyFixesOnlyWhatItMust)
{
    const auto fixed = ZedarezeClientViewController::create(hostEnd.windowInfo(QSizeF(320, 240), false), registration);
    EXPECT_EQ(fixed->view()->size(), QSize(320, 240));
    // The tests below rely on the order too: width first, then height.
    ASSERT_EQ(fixed->sizingConstraints().size(), 2);
    for (const KSAULayoutConstraint &constraint : fixed->sizingConstraints())
        EXPECT_EQ(constraint.priority, 1000.0f);
    EXPECT_EQ(fixed->sizingConstraints()[0].firstAttribute, KSAULayoutAttributeWidth);
    EXPECT_EQ(fixed->sizingConstraints()[0].constant, 320.0);
    EXPECT_EQ(fixed->sizingConstraints()[1].firstAttribute, KSAULayoutAttributeHeight);
    EXPECT_EQ(fixed->sizingConstraints()[1].constant, 240.0);

    // Free in both directions, the policy leaves nothing to fix, and the host's size is merely the
    // starting one.
    const auto free = ZedarezeClientViewController::create(hostEnd.windowInfo(QSizeF(320, 240), true), registration);
    EXPECT_TRUE(free->sizingConstraints().isEmpty());
    // Both are live until they go.
    EXPECT_TRUE(ZedarezeClientViewController::liveControllers().contains(fixed.get()));
    EXPECT_TRUE(ZedarezeClientViewController::liveControllers().contains(free.get()));
}

// Counts messages around a change that is reported three times over.
TEST_F(ZedarezeClientViewControllerTest, TwoIdenticalWindowStateUpdatesSendOneMessage)
{
    const auto controller = showController();
    QWidget *view = controller->view();
    // Settled: whatever showing the window sent has arrived.
    ASSERT_TRUE(waitFor([&] {
        const auto calls = hostEnd.host->calls(kStateUpdate);
        const auto last = calls.isEmpty() ? nullptr : stateOf(calls.constLast().value(0));
        return last && *last == controller->currentWindowState();
    }));
    const auto last = stateOf(hostEnd.host->calls(kStateUpdate).constLast().value(0));
    // The identifier is that of the top-level window, not of the view inside it.
    EXPECT_EQ(last->windowID(), qint64(window.internalWinId()));
    // The frame is in global coordinates: the view's corner on the screen with the view's size.
    EXPECT_EQ(last->frame(), QRectF(view->mapToGlobal(QPoint(0, 0)), QSizeF(300, 200)));
    EXPECT_FALSE(last->isLocked());

    const int before = hostEnd.count(kStateUpdate);
    // This call and the two updates after it describe the same state, so together they may add one
    // message.
    controller->setIsLocked(true);
    controller->updateRemoteWindowState();
    controller->updateRemoteWindowState();
    // A further change marks the end: the connection keeps order.
    controller->setIsLocked(false);
    ASSERT_TRUE(waitFor([&] { return hostEnd.count(kStateUpdate) >= before + 2; }));
    const auto calls = hostEnd.host->calls(kStateUpdate);
    // One message for the lock and one for the unlock. A repeated state would arrive ahead of the
    // unlock, and the entry at `before + 1` would then still be locked.
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_TRUE(stateOf(calls[before].value(0))->isLocked());
    EXPECT_FALSE(calls[before].value(1).toBool()) << "not in a live resize";
    EXPECT_FALSE(stateOf(calls[before + 1].value(0))->isLocked());
}

// Sends the same request twice, first to a hidden window and then to a visible one, and compares
// the answers and the view.
TEST_F(ZedarezeClientViewControllerTest, ASizeRequestWhileHiddenAnswersNoneAndWhileShownResizesAndRemembers)
{
    const auto controller = showController(QSizeF(300, 200), false);
    window.hide();
    ASSERT_TRUE(waitFor([&] { return !window.isVisible(); }));
    // The optional tells "no reply yet" from "a reply without a state", which is the answer
    // expected here.
    std::optional<QVariantList> hiddenReply;
    hostEnd.call(QStringLiteral("requestSizeChangeWithSize:sizingPolicy:changed:"),
                 {KSAUWireValue(QSizeF(360, 260)), XPCObjectValue(std::make_shared<KSAUViewSizingPolicy>(true, false))},
                 [&](const QVariantList &values) { hiddenReply = values; });
    ASSERT_TRUE(waitFor([&] { return hiddenReply.has_value(); }));
    EXPECT_FALSE(stateOf(hiddenReply->value(0))) << "a hidden window answers no state";
    // The refused request must leave no trace: the view keeps the size it was created with.
    EXPECT_EQ(controller->view()->size(), QSize(300, 200));

    window.show();
    ASSERT_TRUE(waitFor([&] { return window.windowHandle()->isExposed(); }));
    std::optional<QVariantList> shownReply;
    hostEnd.call(QStringLiteral("requestSizeChangeWithSize:sizingPolicy:changed:"),
                 {KSAUWireValue(QSizeF(360, 260)), XPCObjectValue(std::make_shared<KSAUViewSizingPolicy>(true, false))},
                 [&](const QVariantList &values) { shownReply = values; });
    ASSERT_TRUE(waitFor([&] { return shownReply.has_value(); }));
    const auto state = stateOf(shownReply->value(0));
    ASSERT_TRUE(state);
    // The answer already carries the new size, so the host need not wait for a separate update.
    EXPECT_EQ(state->frame().size(), QSizeF(360, 260));
    EXPECT_EQ(controller->view()->size(), QSize(360, 260));
    // Only the height is fixed under the new policy.
    ASSERT_EQ(controller->sizingConstraints().size(), 1);
    EXPECT_EQ(controller->sizingConstraints()[0].firstAttribute, KSAULayoutAttributeHeight);
    // The size is remembered for the unit's uid together with the instance's uuid, not for the
    // unit alone.
    EXPECT_EQ(KSAUView::lastKnownViewSizeForDescriptorUID(QStringLiteral("aufx.Vwct.vwct"), registration->uuid()),
              QSizeF(360, 260));
}

// Follows a sheet from its begin through a resize to its end, then sends sizes that must be
// refused.
TEST_F(ZedarezeClientViewControllerTest, AHostSheetOf200IsMirroredByAWindowModalPlaceholderOf300)
{
    const auto controller = showController();
    hostEnd.call(QStringLiteral("serviceDidBeginSheetWithSize:"), {KSAUWireValue(QSizeF(280, 200))});
    ASSERT_TRUE(waitFor([&] { return controller->fakeSheet() && controller->fakeSheet()->isVisible(); }));
    QDialog *sheet = controller->fakeSheet();
    // The placeholder is 100 higher than the host's sheet: 200 gives 300, and the 50 requested
    // further down gives 150. The width is taken as it is.
    EXPECT_EQ(sheet->height(), 300);
    EXPECT_EQ(sheet->width(), 280);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), &window);
    EXPECT_EQ(ZedarezeClientViewController::attachedSheet(&window), sheet);
    EXPECT_TRUE(waitFor([&] { return controller->lastState().attachedSheet(); }));

    // A second begin resizes the one there.
    hostEnd.call(QStringLiteral("serviceDidBeginSheetWithSize:"), {KSAUWireValue(QSizeF(280, 50))});
    ASSERT_TRUE(waitFor([&] { return sheet->height() == 150; }));
    // The same dialog must still be there; a second one would leave the first attached to the
    // window without an owner.
    EXPECT_EQ(controller->fakeSheet(), sheet);

    hostEnd.call(QStringLiteral("serviceDidEndSheet"));
    ASSERT_TRUE(waitFor([&] { return controller->fakeSheet() == nullptr; }));
    EXPECT_TRUE(waitFor([&] { return ZedarezeClientViewController::attachedSheet(&window) == nullptr; }));

    // A sheet or view size past the limit is refused: its window alone would take gigabytes. So
    // is a negative height, even one that the placeholder's extra would make up for.
    for (const double height : {-1.0, -60.0, -100.0})
        hostEnd.call(QStringLiteral("serviceDidBeginSheetWithSize:"), {KSAUWireValue(QSizeF(280, height))});
    hostEnd.call(QStringLiteral("serviceDidBeginSheetWithSize:"), {KSAUWireValue(QSizeF(526, 13e6))});
    std::optional<QVariantList> reply;
    // Sent last on purpose: the connection keeps order, so once this reply is here the sheet
    // requests before it have been dealt with.
    hostEnd.call(QStringLiteral("requestSizeChangeWithSize:sizingPolicy:changed:"),
                 {KSAUWireValue(QSizeF(20000, 300)), XPCObjectValue(std::make_shared<KSAUViewSizingPolicy>(true, true))},
                 [&](const QVariantList &values) { reply = values; });
    ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
    // A size past the limit is answered like a request to a hidden window, with a reply that holds
    // no state.
    EXPECT_FALSE(stateOf(reply->value(0)));
    EXPECT_EQ(controller->fakeSheet(), nullptr);
    EXPECT_EQ(controller->view()->size(), QSize(300, 200));
}

// The first half shows that a ping is answered at all, so that the silence in the second half
// means something.
TEST_F(ZedarezeClientViewControllerTest, APingIsAnsweredOnlyWhileTheWindowShowsWithoutASheet)
{
    const auto controller = showController();
    bool answered = false;
    hostEnd.call(QStringLiteral("pingWithResponse:"), {}, [&](const QVariantList &) { answered = true; });
    ASSERT_TRUE(waitFor([&] { return answered; })) << "a visible window answers";

    // Hidden, the host's health check finds no answer and gives the connection up.
    window.hide();
    ASSERT_TRUE(waitFor([&] { return !window.isVisible(); }));
    // With the window hidden no answer comes within the second allowed, and the host's side ends
    // the connection. The handler set in `shouldAcceptNewConnection` then raises the flag.
    enforceHealth(hostEnd.connection, 1000ms);
    EXPECT_TRUE(waitFor([&] { return hostEnd.invalidated->load(); }, 30s));
}

// Sends one key in each direction and checks that the host hears only of the user's.
TEST_F(ZedarezeClientViewControllerTest, AnEventTheHostSentBackReachesTheViewAndIsNeverReturned)
{
    const auto controller = showController();
    ZedarezeClientView *view = controller->view();
    // The focus decides which widget gets a key, so without it the host's event could end up
    // elsewhere in the window.
    view->setFocus();
    ASSERT_EQ(window.focusWidget(), view);
    KeyRecorder recorder;
    view->installEventFilter(&recorder);

    hostEnd.call(QStringLiteral("serviceWindowDidNotHandleEventWithEvent:"),
                 {XPCObjectValue(KSAUSecureEvent::secureEvent(keyDown(QStringLiteral("a"))))});
    ASSERT_TRUE(waitFor([&] { return !recorder.presses.isEmpty(); }));
    // The mark is what keeps the event from travelling in a circle: the view handles it like any
    // key but does not offer it to the host again.
    EXPECT_EQ(recorder.presses[0], std::make_pair(QStringLiteral("a"), true));

    // The user's own key goes to the host; the host's came back marked and stayed here, so the
    // host hears of one key only.
    QKeyEvent user(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, QStringLiteral("b"));
    // This event carries no mark, so the view passes it on.
    QApplication::sendEvent(view, &user);
    ASSERT_TRUE(waitFor([&] { return hostEnd.count(kHostEvent) >= 1; }));
    const auto calls = hostEnd.host->calls(kHostEvent);
    // Had the host's "a" been returned, it would have been sent before the "b", and two messages
    // would be here.
    ASSERT_EQ(calls.size(), 1);
    const auto wrapper = XPCObjectCast<KSAUSecureEvent>(calls[0].value(0));
    ASSERT_TRUE(wrapper);
    // The wrapper carries the event in encoded form, so having a wrapper does not yet mean that
    // its content can be read.
    const std::optional<KSAUEvent> sent = wrapper->event();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->characters, QStringLiteral("b"));
    EXPECT_EQ(sent->type, KSAUEvent::Type::KeyDown);

    // A view without a controller swallows what it would pass on.
    ZedarezeClientView orphan;
    // True means the event counts as taken, so the caller does not handle it any further.
    EXPECT_TRUE(orphan.offerEventToHost(&user));
    // An invalid wrapper is dropped.
    hostEnd.call(QStringLiteral("serviceWindowDidNotHandleEventWithEvent:"),
                 {XPCObjectValue(std::make_shared<KSAUSecureEvent>(QByteArray("junk")))});
    view->removeEventFilter(&recorder);
}

// Sends seven mouse events of which six may arrive, and compares kind, button number, place and
// modifiers.
TEST_F(ZedarezeClientViewControllerTest, MiddleAndOtherButtonsReachTheHostWithTheirNumber)
{
    const auto controller = showController();
    ZedarezeClientView *view = controller->view();
    const QPointF at(12, 8);
    const QPointF global = view->mapToGlobal(at);
    // On a move `button` is none, and `held` alone tells which button is being dragged.
    const auto send = [&](QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, at, global, button, held, Qt::ShiftModifier);
        QApplication::sendEvent(view, &event);
    };
    send(QEvent::MouseButtonPress, Qt::MiddleButton, Qt::MiddleButton);
    send(QEvent::MouseMove, Qt::NoButton, Qt::MiddleButton);
    send(QEvent::MouseButtonRelease, Qt::MiddleButton, Qt::NoButton);
    send(QEvent::MouseButtonPress, Qt::BackButton, Qt::BackButton);
    send(QEvent::MouseButtonRelease, Qt::ForwardButton, Qt::NoButton);
    send(QEvent::MouseButtonPress, Qt::ExtraButton24, Qt::ExtraButton24);
    // A drag with only the right button held is no kind the host takes.
    send(QEvent::MouseMove, Qt::NoButton, Qt::RightButton);

    using Type = KSAUEvent::Type;
    // The number is the position of the button's bit in Qt's mask: middle is 0x4 and gives 2, back
    // is 0x8 and gives 3, forward gives 4, and the 24th extra button gives 26.
    const QList<std::pair<Type, qint64>> expected{{Type::OtherMouseDown, 2}, {Type::OtherMouseDragged, 2},
                                                  {Type::OtherMouseUp, 2},   {Type::OtherMouseDown, 3},
                                                  {Type::OtherMouseUp, 4},   {Type::OtherMouseDown, 26}};
    ASSERT_TRUE(waitFor([&] { return hostEnd.count(kHostEvent) >= int(expected.size()); }));
    // A condition that is never met makes this a plain pause of 300 ms, in which a seventh message
    // would have time to arrive.
    waitFor([] { return false; }, 300ms);
    const auto calls = hostEnd.host->calls(kHostEvent);
    ASSERT_EQ(calls.size(), expected.size());
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const auto wrapper = XPCObjectCast<KSAUSecureEvent>(calls[i].value(0));
        ASSERT_TRUE(wrapper) << i;
        const std::optional<KSAUEvent> sent = wrapper->event();
        ASSERT_TRUE(sent) << i;
        EXPECT_EQ(std::make_pair(sent->type, sent->buttonNumber), expected[i]) << i;
        // Positions are relative to the window and not to the view. With the view at (20, 30), the
        // point (12, 8) is sent as (32, 38).
        EXPECT_EQ(sent->locationInWindow, view->mapTo(view->window(), at)) << i;
        EXPECT_EQ(sent->windowNumber, qint64(window.internalWinId())) << i;
        EXPECT_TRUE(sent->modifierFlags & KSAUEventModifierShift) << i;
    }

    // The host's own middle click, sent back, is replayed here as that button and never returned.
    KSAUEvent back;
    back.type = Type::OtherMouseDown;
    back.buttonNumber = 2;
    // The host's event uses window coordinates as well, so the replay has to turn this back into
    // the point (12, 8) of the view.
    back.locationInWindow = view->mapTo(view->window(), at);
    std::optional<Qt::MouseButton> replayed;
    struct Recorder : QObject {
        // A local class cannot capture variables, so the result goes out through this pointer,
        // which must be set before the filter is installed.
        std::optional<Qt::MouseButton> *button;
        bool eventFilter(QObject *, QEvent *event) override
        {
            // Only a press marked as the host's counts.
            if (event->type() == QEvent::MouseButtonPress && KSAUEventCameFromHost(*event))
                *button = static_cast<QMouseEvent *>(event)->button();
            return false;
        }
    } recorder;
    recorder.button = &replayed;
    view->installEventFilter(&recorder);
    hostEnd.call(QStringLiteral("serviceWindowDidNotHandleEventWithEvent:"), {XPCObjectValue(KSAUSecureEvent::secureEvent(back))});
    ASSERT_TRUE(waitFor([&] { return replayed.has_value(); }));
    EXPECT_EQ(*replayed, Qt::MiddleButton);
    waitFor([] { return false; }, 300ms);
    // After the pause the count is still the six from before, so the replayed click was not sent
    // back.
    EXPECT_EQ(hostEnd.count(kHostEvent), int(expected.size()));
    view->removeEventFilter(&recorder);
}

// Sends the same key event twice; what it closes depends on whether a sheet is showing.
TEST_F(ZedarezeClientViewControllerTest, CommandWFromTheHostClosesTheSheetFirstThenTheWindow)
{
    const auto controller = showController();
    const QVariant closeKey = XPCObjectValue(KSAUSecureEvent::secureEvent(keyDown(QStringLiteral("w"), 0x100000)));
    hostEnd.call(QStringLiteral("serviceDidBeginSheetWithSize:"), {KSAUWireValue(QSizeF(200, 200))});
    ASSERT_TRUE(waitFor([&] { return controller->fakeSheet() && controller->fakeSheet()->isVisible(); }));
    hostEnd.call(QStringLiteral("serviceWindowDidNotHandleEventWithEvent:"), {closeKey});
    // The key hides the placeholder but does not remove it: the controller still holds it here,
    // until the host reports the end of its sheet.
    ASSERT_TRUE(waitFor([&] { return !controller->fakeSheet()->isVisible(); }));
    EXPECT_TRUE(window.isVisible());
    hostEnd.call(QStringLiteral("serviceDidEndSheet"));
    ASSERT_TRUE(waitFor([&] { return controller->fakeSheet() == nullptr; }));

    // With the sheet gone, the same event now reaches the window itself.
    hostEnd.call(QStringLiteral("serviceWindowDidNotHandleEventWithEvent:"), {closeKey});
    ASSERT_TRUE(waitFor([&] { return !window.isVisible(); }));
    // The closing window lets the host clean its interface up.
    EXPECT_TRUE(waitFor([&] { return hostEnd.count(QStringLiteral("prepareForCleanup")) >= 1; }));
    // A closed window no longer has a controller attached, although the controller itself still
    // exists in this test.
    EXPECT_EQ(ZedarezeClientViewController::attachedController(&window), nullptr);
}

// The session is shared by the whole class, so the test starts it from the host, tries to start it
// again, and looks at it through the static functions.
TEST_F(ZedarezeClientViewControllerTest, ModalSessionsAreOneAtATimeOnTheControllersWindow)
{
    const auto controller = showController();
    // Gives a known starting point whatever ran before.
    ZedarezeClientViewController::stopModalSession();
    EXPECT_EQ(ZedarezeClientViewController::modalSessionWindow(), nullptr);
    hostEnd.call(QStringLiteral("startModalSession"));
    ASSERT_TRUE(waitFor([&] { return ZedarezeClientViewController::modalSessionWindow() != nullptr; }));
    EXPECT_EQ(ZedarezeClientViewController::modalSessionWindow(), &window);
    // Another window takes no input while it runs; the session's own does.
    QWidget other;
    other.show();
    KeyRecorder otherKeys, ownKeys;
    other.installEventFilter(&otherKeys);
    window.installEventFilter(&ownKeys);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    // `sendEvent` delivers before it returns, so no wait is needed. An empty recorder shows that
    // the key was stopped before the widget's own filters saw it.
    QApplication::sendEvent(&other, &key);
    QApplication::sendEvent(&window, &key);
    EXPECT_TRUE(otherKeys.presses.isEmpty());
    EXPECT_EQ(ownKeys.presses.size(), 1);
    // A second start while one runs changes nothing.
    ZedarezeClientViewController::startModalSession();
    EXPECT_EQ(ZedarezeClientViewController::modalSessionWindow(), &window);
    hostEnd.call(QStringLiteral("stopModalSession"));
    EXPECT_TRUE(waitFor([&] { return ZedarezeClientViewController::modalSessionWindow() == nullptr; }));
    // The same key that was held back before now arrives, so it was the session that stopped it.
    QApplication::sendEvent(&other, &key);
    EXPECT_EQ(otherKeys.presses.size(), 1);
    other.removeEventFilter(&otherKeys);
    window.removeEventFilter(&ownKeys);
}

// Covers the count of tracked menus first, then what happens when the view is taken out of its
// window.
TEST_F(ZedarezeClientViewControllerTest, MenusTrackedAndTheViewLeavingItsWindow)
{
    const auto controller = showController();
    // An end without a begin must leave the count at 0. At -1 the next begin would only bring it
    // back to 0, and an open menu would go unnoticed.
    controller->endTracking();
    EXPECT_EQ(controller->menuTracking(), 0);
    controller->beginTracking();
    EXPECT_TRUE(controller->lastState().trackingMenu());
    controller->endTracking();
    EXPECT_FALSE(controller->lastState().trackingMenu());

    EXPECT_EQ(ZedarezeClientViewController::attachedController(&window), controller);
    EXPECT_EQ(controller->oldWindow(), &window);
    // Taking the parent away removes the view from the window. `oldWindow()` is cleared at once,
    // while the attachment and the message to the host are waited for.
    controller->view()->setParent(nullptr);
    EXPECT_EQ(controller->oldWindow(), nullptr);
    EXPECT_TRUE(waitFor([&] { return ZedarezeClientViewController::attachedController(&window) == nullptr; }));
    EXPECT_TRUE(waitFor([&] { return hostEnd.count(QStringLiteral("prepareForCleanup")) >= 1; }));
    // The window would have deleted its child, but the view has no parent any more, so the test
    // has to do it.
    delete controller->view();
}

// Here the view sits in a real container, as it is the container's resize handle that starts a
// live resize.
TEST_F(ZedarezeClientViewControllerTest, DuringALiveResizeOfTheContainerStatesGoSynchronouslyAndSizeAndEventsStay)
{
    registration->descriptor()->setHasCustomView(true);
    registration->descriptor()->setEnabled(true);
    // The instance takes the registration's uuid, so that the container and the controller speak
    // of the same effect.
    const auto instance = KSAUInstance::initWithDescriptor(registration->descriptor(), registration->uuid(), false);
    HostEndViewSource source(hostEnd, registration);
    // The shared source is a plain pointer to a local object; it is reset at the end of the test,
    // before the object goes.
    KSAURemoteViewSource::setShared(&source);
    auto *container = new KSAUView(instance, &window);
    container->move(10, 10);
    container->show();
    window.show();
    ZedarezeClientView *view = nullptr;
    // The container asks the source for its view, and the wait allows for the answer being taken
    // in later.
    ASSERT_TRUE(waitFor([&] {
        view = qobject_cast<ZedarezeClientView *>(container->audioUnitView());
        return view != nullptr;
    }));
    // The controller was made inside the source, so the test gets at it through the view that
    // retains it.
    const auto controller = view->controller();
    ASSERT_TRUE(controller);
    EXPECT_EQ(container->viewController(), controller.get());
    container->setInstallResizeHandles(true);
    KSAUViewResizeHandle *handle = container->resizeHandle();
    ASSERT_NE(handle, nullptr) << "a view the host lets resize both ways gets a handle";

    // The user drags the container's handle: a live resize.
    const QPointF start = handle->mapToGlobal(QPointF(8, 8));
    // The press alone is not enough; the move that follows, by 20 to the right and 10 down, gives
    // the handle something to drag.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(8, 8), start, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &press);
    QMouseEvent drag(QEvent::MouseMove, QPointF(28, 18), start + QPointF(20, 10), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &drag);
    ASSERT_TRUE(container->isLiveResizing());

    // Any change of state would do here; the lock is easy to recognise in the recorded message.
    controller->setIsLocked(true);
    ASSERT_TRUE(waitFor([&] {
        const auto calls = hostEnd.host->calls(kStateUpdate);
        return !calls.isEmpty() && stateOf(calls.constLast().value(0))->isLocked();
    }));
    EXPECT_TRUE(hostEnd.host->calls(kStateUpdate).constLast().value(1).toBool()) << "sent as a live resize";

    // The host's size request gets the state as it is, and the size stays the user's.
    const QSize dragged = view->size();
    std::optional<QVariantList> reply;
    hostEnd.call(QStringLiteral("requestSizeChangeWithSize:sizingPolicy:changed:"),
                 {KSAUWireValue(QSizeF(500, 400)), XPCObjectValue(std::make_shared<KSAUViewSizingPolicy>(true, true))},
                 [&](const QVariantList &values) { reply = values; });
    ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
    const auto state = stateOf(reply->value(0));
    ASSERT_TRUE(state);
    // Unlike a hidden window, a live resize still answers with a state, but one that carries the
    // current size and not the 500 by 400 asked for.
    EXPECT_EQ(state->frame().size(), QSizeF(dragged));
    EXPECT_EQ(view->size(), dragged);

    // Events stay in the client while the container is being resized.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_C, Qt::NoModifier, QStringLiteral("c"));
    // False means not taken, so the event is left to the client's own handling.
    EXPECT_FALSE(view->offerEventToHost(&key));

    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(28, 18), start + QPointF(20, 10), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // Letting go of the button ends the live resize, and with it the hold on events.
    QApplication::sendEvent(handle, &release);
    EXPECT_FALSE(container->isLiveResizing());
    // The same event is taken again, so the refusal came from the resize and not from the key.
    EXPECT_TRUE(view->offerEventToHost(&key));
    KSAURemoteViewSource::setShared(nullptr);
}
