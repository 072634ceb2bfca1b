#pragma once
/// The first-run tour: a window of fixed size that shows the application's tour pages, one page
/// per step or one page whose body takes a class per step, with Back and Next, a row of page dots
/// and the arrow keys. Its completion runs once, however the tour ends.
///
/// The configuration is JSON: "path" (one page, or an array of pages, relative to the
/// application's resources), "css-states" (a single page's steps), "blip-active-color" and
/// "blip-inactive-color" (four numbers 0 to 1, else black) and "size" ("{630, 750}").

#include "dizevozov/GWTourCounterView.h"
#include "virirez/FNWebWindow.h"

#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>

class QPushButton;

class GWWindowController : public FNWebWindow, private FNWebWindowDelegate, private GWTourCounterViewDelegate
{
public:
    /// `resourceRoot` is the folder the configuration's paths are relative to: a resource prefix
    /// (":/zizarid") or a folder on disk. `webView` carries the pages; none makes the engine's.
    GWWindowController(const QString &jsonConfig, const QString &resourceRoot,
                       std::unique_ptr<WebView> webView = nullptr);
    ~GWWindowController() override;

    /// Starts again at the first step and shows the window; `completion` (may be empty) runs once
    /// when the tour ends or its window is closed.
    void beginTourWithCompletion(std::function<void()> completion);

    void forwardClicked();
    void backClicked();

    const QVariantMap &configuration() const { return m_configuration; }
    bool hasConfiguration() const { return m_hasConfiguration; }
    const QStringList &tourStates() const { return m_tourStates; }
    const QUrl &currentPageURL() const { return m_currentPageURL; }
    unsigned tourIndex() const { return m_tourIndex; }
    bool isMultipage() const { return m_isMultipage; }

    QWidget *nativeContext() const { return m_nativeContext; }
    QWidget *webContext() const { return m_webContext; }
    QPushButton *leftNavButton() const { return m_leftNavButton; }
    QPushButton *rightNavButton() const { return m_rightNavButton; }
    GWTourCounterView *tourCounterView() const { return m_tourCounterView; }

    /// The application's name as a class for the pages' body: lower case, spaces as "-".
    static QString cssClassForAppName();
    /// The application's version, or empty when it has none.
    static QString appVersionString();
    /// The display name of the application at the URL's path (a launcher or a program); "" when
    /// there is none.
    static QString appNameFromURL(const QUrl &url);
    /// That application's icon drawn at `size` (rounded up) as a Base64 PNG; "" when it has none.
    static QString base64FileIconFromURL(const QUrl &url, QSizeF size);
    /// The colour of a configuration's four numbers; black for anything else.
    static QColor colorFromConfiguration(const QVariant &value);
    /// "{w, h}" as a size; the default window size for anything else.
    static QSize sizeFromConfiguration(const QVariant &value);

    static constexpr QSize kDefaultSize{630, 750};

protected:
    void attachWebView(QWidget *view) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void webWindowDidLoadContent(FNWebWindow *window, const QUrl &url) override;
    void webWindowDidReceiveError(FNWebWindow *window, const Error &error) override;
    void blipWasClickedAtIndex(unsigned index) override;

    void parseConfigString(const QString &text);
    bool initializeTour();
    void displayCurrentTourPage();
    void updateNavigationButtons();
    void preloadTourScript(const QStringList &bodyClasses);
    QUrl urlForPath(const QString &relativePath) const;
    unsigned stepCount() const;
    void endTour();
    void handleCompletion();

    unsigned m_tourIndex = 0;
    bool m_isMultipage = false;
    QVariantMap m_configuration;
    bool m_hasConfiguration = false;
    QWidget *m_nativeContext = nullptr;
    QWidget *m_webContext = nullptr;
    QPushButton *m_leftNavButton = nullptr;
    QPushButton *m_rightNavButton = nullptr;
    GWTourCounterView *m_tourCounterView = nullptr;
    std::function<void()> m_tourCompletedBlock;
    QStringList m_tourStates;
    QUrl m_currentPageURL;
    QString m_resourceRoot;
    bool m_running = false;
};
