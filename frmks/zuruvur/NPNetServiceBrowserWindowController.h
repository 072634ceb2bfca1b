#pragma once
/// The service browser window: a table of the service types found, each followed by its
/// services, beside the selected service's name, type, host, port, addresses and TXT record.
/// Browsing runs while the window is open. At most one shared window (`showSharedBrowserWindow`).

#include "zuruvur/NPNetServiceBrowserDelegate.h"
#include "foundation/NotificationCenter.h"

#include <QList>
#include <QWidget>

#include <memory>
#include <optional>
#include <variant>

class QLineEdit;
class QPlainTextEdit;
class QTableWidget;

/// A row of the table: a type heading or a service.
using NPBrowserItem = std::variant<QString, std::shared_ptr<NPNetService>>;

class NPNetServiceBrowserWindowController : public QWidget
{
    Q_OBJECT
public:
    /// Shows the shared window, making it when there is none.
    static void showSharedBrowserWindow();
    /// The shared window, or nullptr.
    static NPNetServiceBrowserWindowController *sharedBrowserWindowController();

    explicit NPNetServiceBrowserWindowController(QWidget *parent = nullptr);
    ~NPNetServiceBrowserWindowController() override;

    void reloadItems();
    /// The selected row's item; none when nothing is selected.
    std::optional<NPBrowserItem> selectedItem() const;
    void showItem(const std::optional<NPBrowserItem> &item);

    const QList<NPBrowserItem> &sortedItems() const { return m_sortedItems; }
    NPNetServiceBrowserDelegate &browserDelegate() { return m_browserDelegate; }

    QTableWidget *table() const { return m_table; }
    QLineEdit *nameField() const { return m_name; }
    QLineEdit *typeField() const { return m_type; }
    QLineEdit *hostField() const { return m_host; }
    QLineEdit *portField() const { return m_port; }
    QPlainTextEdit *addressesView() const { return m_addresses; }
    QPlainTextEdit *txtRecordView() const { return m_txtRecord; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    static void sharedBrowserWindowWillClose(NPNetServiceBrowserWindowController *controller);
    void windowDidLoad();
    void windowWillClose();
    void servicesDidChange(const Notification &notification);
    void didAddServiceType(const Notification &notification);
    void didRemoveServiceType(const Notification &notification);
    void serviceDidResolve(const Notification &notification);
    void serviceDidUpdateTXTRecord(const Notification &notification);
    void tableViewSelectionDidChange();
    void fillTable();

    NPNetServiceBrowserDelegate m_browserDelegate;
    QList<NPBrowserItem> m_sortedItems;
    QStringList m_sortedServiceTypes;
    NotificationObserver m_observer;
    bool m_reloading = false;

    QTableWidget *m_table = nullptr;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_type = nullptr;
    QLineEdit *m_host = nullptr;
    QLineEdit *m_port = nullptr;
    QPlainTextEdit *m_addresses = nullptr;
    QPlainTextEdit *m_txtRecord = nullptr;
};
