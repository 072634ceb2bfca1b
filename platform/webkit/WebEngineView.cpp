// The web view on the toolkit's web engine, in a module of its own that the view's library loads
// when the first view is made. Only this file includes the engine's headers.
#include "webkit/WebView.h"

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QPointer>

#include <utility>

namespace {
const QString kPreloadScriptName = QStringLiteral("zz-preload");

/// A page that follows no link away from the program's own pages (resources and local files).
class WebEnginePage final : public QWebEnginePage
{
public:
    using QWebEnginePage::QWebEnginePage;

    /// Whether a navigation of the page was refused since the last call: the engine reports it
    /// as a load that started and failed, while the document shown stays as it was.
    bool takeRefusal() { return std::exchange(m_refused, false); }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        const bool local = url.scheme() == QLatin1String("qrc") || url.isLocalFile() || url == QUrl(QStringLiteral("about:blank"));
        if (!local && isMainFrame)
            m_refused = true;
        return local;
    }

private:
    bool m_refused = false;
};

class WebEngineView final : public WebView
{
public:
    WebEngineView()
        : m_view(new QWebEngineView)
    {
        auto *page = new WebEnginePage(m_view);
        m_view->setPage(page);
        connect(m_view, &QWebEngineView::loadStarted, this, [this] {
            m_readyBeforeLoad = m_ready;
            m_ready = false;
        });
        connect(m_view, &QWebEngineView::loadFinished, this, [this, page](bool ok) {
            // Taken at every end of a load, so that a refusal never hides a later failure.
            const bool refused = page->takeRefusal();
            if (!ok && refused) {
                m_ready = m_readyBeforeLoad;
                return;
            }
            const QUrl url = m_view->url();
            m_ready = ok;
            if (ok)
                runStagedCalls();
            else
                dropStagedCalls();
            Q_EMIT loadFinished(url, ok, ok ? QString() : QStringLiteral("The page %1 could not be loaded").arg(url.toString()));
        });
        // A page whose process died (crashed, killed, refused to start) shows nothing more: that
        // is its load failing, and its window ends as for any page that fails.
        connect(page, &QWebEnginePage::renderProcessTerminated, this,
                [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
                    if (status == QWebEnginePage::NormalTerminationStatus)
                        return;
                    m_ready = false;
                    dropStagedCalls();
                    Q_EMIT loadFinished(m_view->url(), false,
                                        QStringLiteral("The web page's process ended (%1, exit code %2)")
                                            .arg(status == QWebEnginePage::KilledTerminationStatus ? QStringLiteral("killed")
                                                 : status == QWebEnginePage::CrashedTerminationStatus
                                                     ? QStringLiteral("crashed")
                                                     : QStringLiteral("failed"))
                                            .arg(exitCode));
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
    bool m_readyBeforeLoad = false;
};
} // namespace

/// What `WebView::create` calls once it has loaded this module.
extern "C" __attribute__((visibility("default"))) WebView *zz_webkit_makeEngineView()
{
    return new WebEngineView;
}
