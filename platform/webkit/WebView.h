#pragma once
/// A web view as the web-page window uses it: load a local page with a script that runs before
/// the page's own, evaluate script in it, and call its functions once its document is ready. The
/// engine stays behind this interface, so a window's logic runs in tests against a recording view
/// and its callers never include the engine's headers.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>

class QWidget;

class WebView : public QObject
{
    Q_OBJECT
public:
    ~WebView() override;

    /// The widget that shows the page; owned by the view until a parent takes it.
    virtual QWidget *widget() = 0;

    /// Loads the page at `url`. `preloadScript` runs in the new document before any of the page's
    /// scripts; calls staged from then on wait for the document to be ready.
    virtual void load(const QUrl &url, const QString &preloadScript) = 0;
    /// Runs `script` in the page shown now, asynchronously and without a result.
    virtual void evaluateJavaScript(const QString &script) = 0;
    /// Calls `method` (a dotted path such as "ns.fn") with `arguments`, once the current document
    /// is ready: at once when it already is. The arguments go into the script JSON-encoded.
    void stageJavaScriptMethod(const QString &method, const QVariantList &arguments);

    /// Whether the current document has finished loading.
    virtual bool isDocumentReady() const = 0;

    /// The call script for `method` with `arguments`: "method(arg1,arg2)" with each argument JSON.
    static QString scriptForCall(const QString &method, const QVariantList &arguments);

    /// The engine's view, parentless. Tests make a recording view instead.
    static std::unique_ptr<WebView> create();

Q_SIGNALS:
    /// The page at `url` finished loading; `ok` is false when it failed (not found, not readable).
    void loadFinished(const QUrl &url, bool ok, const QString &errorDescription);

protected:
    WebView();
    /// Runs the calls staged for the current document; the view calls this when it is ready.
    void runStagedCalls();
    /// Drops the calls staged for a document that is being replaced.
    void dropStagedCalls();

private:
    QStringList m_stagedCalls;
};
