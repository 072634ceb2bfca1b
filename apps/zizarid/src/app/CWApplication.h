#pragma once
/// The application object: a widgets application that is the one instance of Zizarid on the
/// session bus (org.freedesktop.Application). A second launch asks the first to activate, and
/// ends. Exceptions that reach the event loop are reported and the loop goes on.

#include <QApplication>
#include <QString>
#include <QStringList>

#include <functional>

class CWApplication : public QApplication
{
public:
    /// The bus name and object path of the running instance.
    static inline const QString kServiceName = QStringLiteral("com.rizudoza.Zizarid");
    static inline const QString kObjectPath = QStringLiteral("/com/rizudoza/Zizarid");

    CWApplication(int &argc, char **argv);
    ~CWApplication() override;

    bool notify(QObject *receiver, QEvent *event) override;

    /// Claims the bus name. When another instance holds it, asks it to activate (and to open the
    /// `files`) and answers false: this process should end.
    bool becomePrimaryInstance(const QStringList &files = {});
    /// Whether the session bus is there (without it every launch runs on its own).
    bool hasSessionBus() const;

    /// What an activation from another launch (or the desktop) does, and what opening files does.
    void setActivationHandler(std::function<void()> handler) { m_activate = std::move(handler); }
    void setOpenHandler(std::function<void(const QStringList &files)> handler) { m_open = std::move(handler); }

    void activate() const;
    void open(const QStringList &files) const;

private:
    std::function<void()> m_activate;
    std::function<void(const QStringList &)> m_open;
    QObject *m_adaptorHost = nullptr;
};
