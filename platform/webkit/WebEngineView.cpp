// The web view on the toolkit's web engine, in a module of its own that the view's library loads
// when the first view is made. Only this file includes the engine's headers.
#include "webkit/WebView.h"

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QPointer>

namespace {
const QString kPreloadScriptName = QStringLiteral("zz-preload");

class WebEngineView final : public WebView
{
public:
    WebEngineView()
        : m_view(new QWebEngineView)
    {
        connect(m_view, &QWebEngineView::loadStarted, this, [this] { m_ready = false; });
        connect(m_view, &QWebEngineView::loadFinished, this, [this](bool ok) {
            const QUrl url = m_view->url();
            m_ready = ok;
            if (ok)
                runStagedCalls();
            else
                dropStagedCalls();
            Q_EMIT loadFinished(url, ok, ok ? QString() : QStringLiteral("The page %1 could not be loaded").arg(url.toString()));
        });
    }

    // The view's widget may be handed to a parent: it is the view's only while nobody else owns it.
    ~WebEngineView() override
    {
        if (m_view && !m_view->parent())
            delete m_view.data();
    }

    QWidget *widget() override { return m_view; }

    void load(const QUrl &url, const QString &preloadScript) override
    {
        if (!m_view)
            return;
        m_ready = false;
        dropStagedCalls();
        QWebEngineScriptCollection &scripts = m_view->page()->scripts();
        for (const QWebEngineScript &old : scripts.find(kPreloadScriptName))
            scripts.remove(old);
        if (!preloadScript.isEmpty()) {
            QWebEngineScript script;
            script.setName(kPreloadScriptName);
            script.setInjectionPoint(QWebEngineScript::DocumentCreation);
            script.setWorldId(QWebEngineScript::MainWorld);
            script.setRunsOnSubFrames(false);
            script.setSourceCode(preloadScript);
            scripts.insert(script);
        }
        m_view->load(url);
    }

    void evaluateJavaScript(const QString &script) override
    {
        if (m_view)
            m_view->page()->runJavaScript(script);
    }

    bool isDocumentReady() const override { return m_ready; }

private:
    QPointer<QWebEngineView> m_view;
    bool m_ready = false;
};
} // namespace

/// What `WebView::create` calls once it has loaded this module.
extern "C" __attribute__((visibility("default"))) WebView *zz_webkit_makeEngineView()
{
    return new WebEngineView;
}
