/*
 * Records loads and scripts without running them; finishLoading settles the latest load, running
 * or dropping the staged calls.
 */
#include "RecordingWebView.h"

void RecordingWebView::load(const QUrl &url, const QString &preloadScript)
{
    m_ready = false;
    dropStagedCalls();
    loads.append({url, preloadScript});
}

void RecordingWebView::evaluateJavaScript(const QString &script)
{
    scripts << script;
}

void RecordingWebView::finishLoading(bool ok)
{
    m_ready = ok;
    const QUrl url = loads.isEmpty() ? QUrl() : loads.last().url;
    if (ok)
        runStagedCalls();
    else
        dropStagedCalls();
    // Emitted last, so that after a success a call staged by a slot follows the earlier ones.
    Q_EMIT loadFinished(url, ok, ok ? QString() : QStringLiteral("not found"));
}
