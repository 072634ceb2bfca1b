// A window around one web view, with its page's pre-load scripts and its staged calls.
#include "virirez/FNWebWindow.h"

#include "webkit/WebView.h"

#include <QFile>
#include <QVBoxLayout>

FNWebWindowDelegate::~FNWebWindowDelegate() = default;

FNWebWindow::FNWebWindow(std::unique_ptr<WebView> webView, QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    if (webView)
        adoptWebView(std::move(webView));
}

WebView *FNWebWindow::webView() const
{
    // The engine's view is made when the window first needs it: a window that is made at every
    // start but shown once (the first-run tour) never loads the engine.
    if (!m_webView)
        const_cast<FNWebWindow *>(this)->adoptWebView(WebView::create());
    return m_webView.get();
}

void FNWebWindow::adoptWebView(std::unique_ptr<WebView> webView)
{
    m_webView = std::move(webView);
    QObject::connect(m_webView.get(), &WebView::loadFinished, this,
                     [this](const QUrl &url, bool ok, const QString &description) {
                         if (!m_delegate)
                             return;
                         if (ok)
                             m_delegate->webWindowDidLoadContent(this, url);
                         else
                             m_delegate->webWindowDidReceiveError(
                                 this, Error(QStringLiteral("FNWebWindowErrorDomain"), 1,
                                             {{NSLocalizedDescriptionKey, description},
                                              {QStringLiteral("NSURL"), url.toString()}}));
                     });
}

FNWebWindow::~FNWebWindow()
{
    // The view's widget is a child of this window once attached: it goes with the window's
    // children, and the view must not outlive the widget it points at.
    if (m_attached)
        m_webView.reset();
}

void FNWebWindow::attachWebView(QWidget *view)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
}

void FNWebWindow::ensureAttached()
{
    if (m_attached)
        return;
    m_attached = true;
    attachWebView(webView()->widget());
}

void FNWebWindow::getContentFromURL(const QUrl &url, const std::function<void()> &preload)
{
    ensureAttached();
    m_preloadScripts.clear();
    m_preloadCalls.clear();
    if (preload) {
        m_inPreload = true;
        preload();
        m_inPreload = false;
    }
    webView()->load(url, m_preloadScripts.join(QLatin1Char('\n')));
    // Staged after the load began: a load drops what was staged for the page before.
    for (const auto &[method, arguments] : std::exchange(m_preloadCalls, {}))
        webView()->stageJavaScriptMethod(method, arguments);
    m_preloadScripts.clear();
}

void FNWebWindow::evaluateJavaScript(const QString &script)
{
    webView()->evaluateJavaScript(script);
}

void FNWebWindow::stageJavaScriptMethod(const QString &method, const QVariantList &arguments)
{
    if (m_inPreload)
        m_preloadCalls.append({method, arguments});
    else
        webView()->stageJavaScriptMethod(method, arguments);
}

bool FNWebWindow::injectJSFileAtURL(const QUrl &url, Error *error)
{
    const QString path = url.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + url.path() : url.toLocalFile();
    QFile file(path);
    if (!m_inPreload || !file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = Error(QStringLiteral("FNWebWindowErrorDomain"), 2,
                           {{NSLocalizedDescriptionKey,
                             m_inPreload ? QStringLiteral("The script %1 could not be read: %2").arg(url.toString(), file.errorString())
                                         : QStringLiteral("Scripts are injected only before a page loads")}});
        return false;
    }
    m_preloadScripts << QString::fromUtf8(file.readAll());
    return true;
}

void FNWebWindow::changeWindowSize(QSize size, bool)
{
    setFixedSize(size);
}
