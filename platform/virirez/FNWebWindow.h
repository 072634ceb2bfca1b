#pragma once
/// A window that shows a local web page: it loads the page with scripts that run before the page's
/// own, calls the page's functions once its document is ready, and tells its delegate when the
/// page has loaded or failed. The web view is behind the small interface of platform/webkit.

#include "foundation/Error.h"
#include "webkit/WebView.h"

#include <QSize>
#include <QUrl>
#include <QVariantList>
#include <QWidget>

#include <functional>
#include <memory>

class FNWebWindow;

/// What the window tells about its page.
class FNWebWindowDelegate
{
public:
    virtual ~FNWebWindowDelegate();
    virtual void webWindowDidLoadContent(FNWebWindow *window, const QUrl &url) = 0;
    virtual void webWindowDidReceiveError(FNWebWindow *window, const Error &error) = 0;
};

class FNWebWindow : public QWidget
{
public:
    /// `webView` carries the page; none makes the engine's.
    explicit FNWebWindow(std::unique_ptr<WebView> webView = nullptr, QWidget *parent = nullptr);
    ~FNWebWindow() override;

    FNWebWindowDelegate *webWindowDelegate() const { return m_delegate; }
    void setWebWindowDelegate(FNWebWindowDelegate *delegate) { m_delegate = delegate; }

    /// Loads the page at `url`. `preload` runs first: the scripts it injects run in the new
    /// document before the page's own, and the calls it stages run once the document is ready.
    void getContentFromURL(const QUrl &url, const std::function<void()> &preload = {});
    /// Runs `script` in the page shown now (no result is waited for).
    void evaluateJavaScript(const QString &script);
    /// Calls `method` with JSON-encoded `arguments` once the document is ready.
    void stageJavaScriptMethod(const QString &method, const QVariantList &arguments);
    /// Adds the script file at `url` (a local file or a resource) to the scripts that run before
    /// the page's own; only while a preload runs. False with `*error` when it cannot be read.
    bool injectJSFileAtURL(const QUrl &url, Error *error = nullptr);
    /// Gives the window's content this size; the window is not resizable by the user.
    void changeWindowSize(QSize size, bool animate);

    /// The window's view; the engine's is made (and the engine loaded) on the first call.
    WebView *webView() const;

protected:
    /// Puts the web view's widget into the window; the default fills the window with it.
    virtual void attachWebView(QWidget *view);

private:
    void ensureAttached();
    void adoptWebView(std::unique_ptr<WebView> webView);

    std::unique_ptr<WebView> m_webView;
    FNWebWindowDelegate *m_delegate = nullptr;
    bool m_attached = false;
    bool m_inPreload = false;
    QStringList m_preloadScripts;
    QList<std::pair<QString, QVariantList>> m_preloadCalls;
};
