/*
 * Turns the browser model's notifications into table rows and keeps the detail fields in step with
 * the selected row. Type headings and services are flattened into `m_sortedItems`, whose indices
 * are the table's row numbers, so list and table are refilled together. A change of types or
 * services goes through `reloadItems`, which rebuilds the rows and puts the selection back; a
 * resolve or TXT record update redraws just the details, if that service is selected.
 * `m_reloading` mutes the selection handler during a refill. Observers are in place before
 * browsing starts and are removed before it stops.
 */
#include "zuruvur/NPNetServiceBrowserWindowController.h"

#include "zuruvur/NPServiceText.h"
#include "zuruvur/Zuruvur.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// Set from the first show until the window begins to close; Qt deletes the window itself.
NPNetServiceBrowserWindowController *g_shared = nullptr;

// A service that went and was found again has a new wrapper, so it doesn't match an earlier
// selection.
bool sameItem(const NPBrowserItem &a, const NPBrowserItem &b)
{
    return a == b; // type strings by value, services by identity
}

QLineEdit *detailField(const QString &accessibleName)
{
    auto *field = new QLineEdit;
    field->setReadOnly(true);
    field->setAccessibleName(accessibleName);
    return field;
}

QPlainTextEdit *detailView(const QString &accessibleName)
{
    auto *view = new QPlainTextEdit;
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setAccessibleName(accessibleName);
    return view;
}

} // namespace

// The delete on close is deferred, but `closeEvent` clears `g_shared` at once, so a show in
// between makes a new window instead of raising one that is about to go.
void NPNetServiceBrowserWindowController::showSharedBrowserWindow()
{
    if (!g_shared) {
        g_shared = new NPNetServiceBrowserWindowController;
        g_shared->setAttribute(Qt::WA_DeleteOnClose);
    }
    g_shared->show();
    g_shared->raise();
    g_shared->activateWindow();
}

NPNetServiceBrowserWindowController *NPNetServiceBrowserWindowController::sharedBrowserWindowController()
{
    return g_shared;
}

// The comparison matters for a window made directly, or one already replaced: neither may clear
// the pointer to the current shared window.
void NPNetServiceBrowserWindowController::sharedBrowserWindowWillClose(NPNetServiceBrowserWindowController *controller)
{
    // The next show makes a fresh window.
    if (g_shared == controller)
        g_shared = nullptr;
}

NPNetServiceBrowserWindowController::NPNetServiceBrowserWindowController(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("NPNetServiceBrowserWindow"));
    setWindowTitle(tr("Bonjour Browser"));

    m_table = new QTableWidget(0, 1);
    m_table->setAccessibleName(tr("Services"));
    m_table->horizontalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->hide();
    m_table->setShowGrid(false);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setMinimumWidth(260);
    // Selection changes caused by a refill are not the user's, and `reloadItems` handles their
    // outcome once at its end.
    connect(m_table, &QTableWidget::itemSelectionChanged, this, [this] {
        if (!m_reloading)
            tableViewSelectionDidChange();
    });

    m_name = detailField(tr("Name"));
    m_type = detailField(tr("Type"));
    m_host = detailField(tr("Host"));
    m_port = detailField(tr("Port"));
    m_addresses = detailView(tr("Addresses"));
    m_txtRecord = detailView(tr("TXT Record"));

    auto *details = new QWidget;
    auto *form = new QFormLayout(details);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    form->addRow(tr("Name:"), m_name);
    form->addRow(tr("Type:"), m_type);
    form->addRow(tr("Host:"), m_host);
    form->addRow(tr("Port:"), m_port);
    form->addRow(tr("Addresses:"), m_addresses);
    form->addRow(tr("TXT Record:"), m_txtRecord);

    auto *splitter = new QSplitter;
    splitter->addWidget(m_table);
    splitter->addWidget(details);
    splitter->setStretchFactor(1, 1);
    splitter->setChildrenCollapsible(false);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(splitter);
    resize(760, 480);

    // Comes last because it blanks the detail fields and starts browsing, so the widgets must all
    // exist by now.
    windowDidLoad();
}

// Covers a window deleted without being closed. After a close both calls run a second time, on a
// model already emptied and a pointer that no longer names this window.
NPNetServiceBrowserWindowController::~NPNetServiceBrowserWindowController()
{
    windowWillClose();
    sharedBrowserWindowWillClose(this);
}

void NPNetServiceBrowserWindowController::windowDidLoad()
{
    showItem(std::nullopt);
    // The same address the model posts as its object, which ties these observers to this window's
    // own model. The two service notifications come from wrappers that don't exist yet, so they
    // are observed without an object and sorted out in `serviceDidResolve`.
    void *model = &m_browserDelegate;
    m_observer.observe(NPNetServiceBrowserDelegateServicesDidChangeNotification, model,
                       [this](const Notification &n) { servicesDidChange(n); });
    m_observer.observe(NPNetServiceBrowserDelegateDidAddServiceTypeNotification, model,
                       [this](const Notification &n) { didAddServiceType(n); });
    m_observer.observe(NPNetServiceBrowserDelegateDidRemoveServiceTypeNotification, model,
                       [this](const Notification &n) { didRemoveServiceType(n); });
    m_observer.observe(NPNetServiceDidResolveNotification, nullptr,
                       [this](const Notification &n) { serviceDidResolve(n); });
    m_observer.observe(NPNetServiceDidUpdateTXTRecordNotification, nullptr,
                       [this](const Notification &n) { serviceDidUpdateTXTRecord(n); });
    // Follows the observers, as a type reported before they were in place would be missing from
    // the table.
    m_browserDelegate.start();
}

// Observers go first, so nothing posted while the model stops can reload a window that is closing.
void NPNetServiceBrowserWindowController::windowWillClose()
{
    m_observer.removeAll();
    m_browserDelegate.stop();
}

void NPNetServiceBrowserWindowController::closeEvent(QCloseEvent *event)
{
    windowWillClose();
    sharedBrowserWindowWillClose(this);
    QWidget::closeEvent(event);
}

void NPNetServiceBrowserWindowController::servicesDidChange(const Notification &)
{
    reloadItems();
}

// The type's list in the model is still empty here, so the reload adds a heading alone; its
// services follow through `servicesDidChange`.
void NPNetServiceBrowserWindowController::didAddServiceType(const Notification &notification)
{
    m_sortedServiceTypes << notification.userInfo.value(NPNetServiceBrowserDelegateServiceTypeUserInfoKey).toString();
    std::stable_sort(m_sortedServiceTypes.begin(), m_sortedServiceTypes.end(),
                     [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    reloadItems();
}

// The model has already dropped the type, but `reloadItems` makes a heading for each string in
// this list, so it has to leave here too.
void NPNetServiceBrowserWindowController::didRemoveServiceType(const Notification &notification)
{
    m_sortedServiceTypes.removeAll(
        notification.userInfo.value(NPNetServiceBrowserDelegateServiceTypeUserInfoKey).toString());
    reloadItems();
}

// Any wrapper's post may arrive here, and just the selected one affects what is shown. The rows
// need no rebuild, since they hold the name alone.
void NPNetServiceBrowserWindowController::serviceDidResolve(const Notification &notification)
{
    const auto selected = selectedItem();
    if (const auto *service = selected ? std::get_if<std::shared_ptr<NPNetService>>(&*selected) : nullptr;
        service && service->get() == notification.object)
        showItem(selected);
}

void NPNetServiceBrowserWindowController::serviceDidUpdateTXTRecord(const Notification &notification)
{
    // `showItem` reads the TXT record afresh, so the same check and redraw serve both
    // notifications.
    serviceDidResolve(notification);
}

void NPNetServiceBrowserWindowController::reloadItems()
{
    // Read before the list is cleared, because the selected row is looked up by its index in
    // `m_sortedItems`.
    const std::optional<NPBrowserItem> selected = selectedItem();
    m_sortedItems.clear();
    for (const QString &type : std::as_const(m_sortedServiceTypes)) {
        m_sortedItems << type;
        if (const auto *services = m_browserDelegate.servicesForType(type))
            for (const auto &service : *services)
                m_sortedItems << service;
    }
    if (!selected) {
        fillTable();
        return;
    }
    m_reloading = true;
    // Also the current row: a view would otherwise select whichever row takes its place.
    m_table->selectionModel()->clear();
    fillTable();
    // The row is found again by item, not by number. With a heading, "Den" and "Office" in rows 0
    // to 2 and "Office" selected, finding "Kitchen" moves "Office" to row 3, and row 3 is
    // selected.
    const auto row = std::find_if(m_sortedItems.cbegin(), m_sortedItems.cend(),
                                  [&](const NPBrowserItem &item) { return sameItem(item, *selected); });
    if (row != m_sortedItems.cend())
        m_table->selectRow(int(row - m_sortedItems.cbegin()));
    m_reloading = false;
    // Called by hand because the table's own signal was ignored. It refreshes the details, or
    // blanks them when the selected service has gone.
    tableViewSelectionDidChange();
}

void NPNetServiceBrowserWindowController::fillTable()
{
    // The old value is kept and put back, since `reloadItems` calls this with the flag set and
    // still has a selection to restore afterwards.
    const bool wasReloading = std::exchange(m_reloading, true);
    m_table->setRowCount(int(m_sortedItems.size()));
    const QColor disabledText = palette().color(QPalette::Disabled, QPalette::WindowText);
    for (int row = 0; row < m_sortedItems.size(); ++row) {
        auto *cell = new QTableWidgetItem;
        if (const auto *type = std::get_if<QString>(&m_sortedItems[row])) {
            cell->setText(*type);
            cell->setForeground(disabledText);
            // Without `ItemIsSelectable` a heading can't be picked, which leaves the services as
            // the selectable rows.
            cell->setFlags(Qt::ItemIsEnabled);
        } else {
            cell->setText(QStringLiteral("  %1").arg(std::get<std::shared_ptr<NPNetService>>(m_sortedItems[row])->serviceName()));
            cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        }
        // The table takes ownership of the cell and deletes the one it replaces.
        m_table->setItem(row, 0, cell);
    }
    m_table->resizeRowsToContents();
    m_reloading = wasReloading;
}

std::optional<NPBrowserItem> NPNetServiceBrowserWindowController::selectedItem() const
{
    const QList<QTableWidgetItem *> selected = m_table->selectedItems();
    if (selected.isEmpty())
        return std::nullopt;
    const int row = selected.first()->row();
    // During a reload the list changes before the table does, so a row number may briefly lie
    // beyond the list's end.
    if (row < 0 || row >= m_sortedItems.size())
        return std::nullopt;
    return m_sortedItems[row];
}

void NPNetServiceBrowserWindowController::tableViewSelectionDidChange()
{
    showItem(selectedItem());
}

void NPNetServiceBrowserWindowController::showItem(const std::optional<NPBrowserItem> &item)
{
    // A heading and no selection are treated alike: both give a null pointer here and blank
    // fields.
    const auto *wrapper = item ? std::get_if<std::shared_ptr<NPNetService>>(&*item) : nullptr;
    if (!wrapper) {
        for (QLineEdit *field : {m_name, m_type, m_host, m_port})
            field->setText(QString());
        m_addresses->setPlainText(QString());
        m_txtRecord->setPlainText(QString());
        return;
    }
    const NetService &service = *(*wrapper)->netService();
    m_name->setText(service.name());
    m_type->setText(service.type());
    // Host, port and addresses wait for the resolve. The TXT record below is shown in either
    // state, as it has a notification of its own.
    if ((*wrapper)->isResolved()) {
        m_host->setText(service.hostName());
        m_port->setText(QString::number(service.port()));
        m_addresses->setPlainText(NPAddressesText(service.addresses()));
    } else {
        m_host->setText(QStringLiteral("(Resolving...)"));
        m_port->setText(QStringLiteral("(Resolving...)"));
        m_addresses->setPlainText(QString());
    }
    m_txtRecord->setPlainText(NPTXTRecordText(service.TXTRecordData()));
}
