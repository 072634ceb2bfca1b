// The engine-independent half of the web view: the staging of calls until a document is ready,
// and the loading of the engine's module when the first view is made, where the engine can start.
#include "webkit/WebView.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QtGlobal>

#include <dlfcn.h>
#include <unistd.h>

namespace {

const char kEngineModule[] = "libplatform_webkit_engine.so";

/// A view for when the engine's module cannot be loaded: its widget says so, and every page it is
/// asked to load fails with that reason, so that its window reports the error as for any page.
class UnavailableWebView final : public WebView
{
public:
    explicit UnavailableWebView(QString reason)
        : m_reason(std::move(reason))
        , m_label(new QLabel(m_reason))
    {
        m_label->setWordWrap(true);
    }

    // The label is the view's until a parent takes it.
    ~UnavailableWebView() override
    {
        if (m_label && !m_label->parent())
            delete m_label.data();
    }

    QWidget *widget() override { return m_label; }

    /// Fails later, as the engine does, never inside the caller's own call.
    void load(const QUrl &url, const QString &) override
    {
        dropStagedCalls();
        QMetaObject::invokeMethod(this, [this, url] {
            dropStagedCalls();
            Q_EMIT loadFinished(url, false, m_reason);
        }, Qt::QueuedConnection);
    }

    void evaluateJavaScript(const QString &) override {}
    bool isDocumentReady() const override { return false; }

private:
    QString m_reason;
    QPointer<QLabel> m_label;
};

using MakeEngineView = WebView *(*)();

/// A function of this library alone, whose address tells which file it was loaded from.
void whereThisLibraryIs() {}

/// Loads the engine's module from the folder this library was loaded from, once; answers its
/// maker, or none with `reason` set.
MakeEngineView engineViewMaker(QString *reason)
{
    static QString failure;
    static const MakeEngineView maker = [] () -> MakeEngineView {
        Dl_info self{};
        if (::dladdr(reinterpret_cast<void *>(&whereThisLibraryIs), &self) == 0 || self.dli_fname == nullptr) {
            failure = QStringLiteral("The web view's library could not find where it was loaded from.");
            return nullptr;
        }
        const QString path = QFileInfo(QString::fromLocal8Bit(self.dli_fname)).absolutePath() + QLatin1Char('/') +
                             QLatin1String(kEngineModule);
        void *module = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            failure = QStringLiteral("The web engine could not be loaded: %1").arg(QString::fromLocal8Bit(::dlerror()));
            return nullptr;
        }
        // Kept loaded for the process's life: its views and the engine's threads outlive any one window.
        auto *make = reinterpret_cast<MakeEngineView>(::dlsym(module, "zz_webkit_makeEngineView"));
        if (make == nullptr)
            failure = QStringLiteral("The web engine module %1 has no view maker.").arg(path);
        return make;
    }();
    if (!maker && reason)
        *reason = failure;
    return maker;
}

/// Readies the engine before its first view, or answers false with `reason` where it cannot start:
/// it would end the whole process then (from inside its first view), where a view that says why
/// lets the program go on.
bool readyTheEngine(QString *reason)
{
    const QString named = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    if (!named.isEmpty() && !(QFileInfo(named).isFile() && QFileInfo(named).isExecutable())) {
        *reason = QStringLiteral("The web engine could not be loaded: its page process %1 (QTWEBENGINEPROCESS_PATH) is not a program")
                      .arg(named);
        return false;
    }
    // Its sandbox refuses root, and user or group ids that differ; switched off, it starts.
    if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX") ||
        qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(QLatin1Char(' ')).contains(QLatin1String("--no-sandbox")))
        return true;
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || ruid != euid || ruid != suid ||
        rgid != egid || rgid != sgid) {
        // Started with another user's or group's rights (setuid, setgid): those stay sandboxed.
        *reason = QStringLiteral("The web engine does not run in a program started with another user's or group's rights");
        return false;
    }
    if (ruid == 0) {
        // Run as root, the program shows its pages without the sandbox, as the user could have
        // switched it: the pages are the program's own, and the view follows no link away from
        // them to the network's, which the sandbox is there against.
        qWarning("Running as root: the web engine shows this program's own pages without its sandbox");
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    return true;
}

} // namespace

std::unique_ptr<WebView> WebView::create()
{
    QString reason;
    if (!readyTheEngine(&reason)) {
        qCritical("%s", qUtf8Printable(reason));
        return std::make_unique<UnavailableWebView>(reason);
    }
    if (const MakeEngineView make = engineViewMaker(&reason))
        return std::unique_ptr<WebView>(make());
    qCritical("%s", qUtf8Printable(reason));
    return std::make_unique<UnavailableWebView>(reason);
}

WebView::WebView() = default;
WebView::~WebView() = default;

QString WebView::scriptForCall(const QString &method, const QVariantList &arguments)
{
    // Encoded as a JSON array and unwrapped, so that a quote, a backslash or a line break in a
    // value stays a value and never ends the string it is in.
    QByteArray json = QJsonDocument(QJsonArray::fromVariantList(arguments)).toJson(QJsonDocument::Compact);
    json.chop(1);
    json.remove(0, 1);
    return method + QLatin1Char('(') + QString::fromUtf8(json) + QLatin1Char(')');
}

void WebView::stageJavaScriptMethod(const QString &method, const QVariantList &arguments)
{
    const QString script = scriptForCall(method, arguments);
    if (isDocumentReady())
        evaluateJavaScript(script);
    else
        m_stagedCalls << script;
}

void WebView::runStagedCalls()
{
    const QStringList calls = std::exchange(m_stagedCalls, {});
    for (const QString &script : calls)
        evaluateJavaScript(script);
}

void WebView::dropStagedCalls()
{
    m_stagedCalls.clear();
}
