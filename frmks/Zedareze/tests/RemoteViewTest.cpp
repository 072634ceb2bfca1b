// On an X11 display: a window of another client embedded as a remote view, recognised as one,
// reached by the walk over its widget tree, and kept above everything else of its window.

#include "Views/KSAUViewHelpers.h"

#include <QGuiApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

namespace {

/// A window made over a connection of its own, as another program's would be.
class ForeignWindow
{
public:
    ForeignWindow()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 240, 120, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(m_connection, m_window);
        xcb_flush(m_connection);
    }
    ~ForeignWindow()
    {
        if (m_window)
            xcb_destroy_window(m_connection, m_window);
        xcb_disconnect(m_connection);
    }
    WId id() const { return m_window; }

private:
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_window = 0;
};

bool waitForExposed(QWidget &widget)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000) {
        QCoreApplication::processEvents();
        if (widget.windowHandle() && widget.windowHandle()->isExposed())
            return true;
        QThread::msleep(20);
    }
    return false;
}

QList<QWidget *> childWidgets(const QWidget &parent)
{
    return parent.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
}

} // namespace

TEST(RemoteViewTest, AnotherClientsWindowIsARemoteViewThatTheWalkReaches)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ForeignWindow foreign;
    ASSERT_NE(foreign.id(), 0u);

    QWidget root;
    root.resize(400, 300);
    auto *before = new QWidget(&root);
    QWidget *remote = KSAUViewHelpers::makeRemoteView(foreign.id(), &root);
    ASSERT_NE(remote, nullptr);
    auto *after = new QWidget(&root);
    root.show();
    ASSERT_TRUE(waitForExposed(root));

    EXPECT_TRUE(KSAUViewHelpers::isRemoteView(remote));
    EXPECT_FALSE(KSAUViewHelpers::isRemoteView(before));
    EXPECT_FALSE(KSAUViewHelpers::isRemoteView(&root));
    // A container of a window of our own is not one.
    QWidget *own = QWidget::createWindowContainer(new QWindow, &root);
    EXPECT_FALSE(KSAUViewHelpers::isRemoteView(own));

    bool reachedForeign = false, reachedRemote = false;
    KSAUTraverseLayers(&root, [&](QObject *object) {
        if (auto *window = qobject_cast<QWindow *>(object))
            reachedForeign |= window->winId() == foreign.id();
        reachedRemote |= object == remote;
    });
    EXPECT_TRUE(reachedForeign);
    EXPECT_TRUE(reachedRemote);

    // The remote view, a direct child, goes on top of its siblings.
    KSAUViewHelpers::ensureFunctionalRemoteView(&root);
    EXPECT_EQ(childWidgets(root).last(), remote);
    EXPECT_LT(childWidgets(root).indexOf(before), childWidgets(root).indexOf(after));
}

TEST(RemoteViewTest, ARemoteViewDeeperInTheWindowIsRaisedWithItsHolders)
{
    ForeignWindow foreign;
    ASSERT_NE(foreign.id(), 0u);

    QWidget root;
    root.resize(400, 300);
    auto *holder = new QWidget(&root);
    QWidget *remote = KSAUViewHelpers::makeRemoteView(foreign.id(), holder);
    ASSERT_NE(remote, nullptr);
    auto *cover = new QWidget(holder);
    auto *overlay = new QWidget(&root);
    root.show();
    ASSERT_TRUE(waitForExposed(root));

    // Asked of the root, which holds no remote view directly: nothing moves.
    KSAUViewHelpers::ensureFunctionalRemoteView(&root);
    EXPECT_EQ(childWidgets(root).last(), overlay);
    EXPECT_EQ(childWidgets(*holder).last(), cover);

    // Asked of its holder: the remote view and the holder both go on top.
    KSAUViewHelpers::ensureFunctionalRemoteView(holder);
    EXPECT_EQ(childWidgets(*holder).last(), remote);
    EXPECT_EQ(childWidgets(root).last(), holder);

    // Asked of the remote view itself, after its holder was lowered again.
    holder->lower();
    KSAUViewHelpers::ensureFunctionalRemoteView(remote);
    EXPECT_EQ(childWidgets(root).last(), holder);
}
