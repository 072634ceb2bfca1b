#pragma once
/// What the controller uses of the remote control of an AirPlay sender that is not a linked
/// sender: the DACP link made from a session's Active-Remote and DACP-ID, and its commands. The
/// manager posts SVSDACPManagerConnectionDidChangeNotification (object the manager) on the main
/// thread when the link comes or goes.

#include <QString>

#include <memory>

class SVSConnection;

inline const QString SVSDACPManagerConnectionDidChangeNotification =
    QStringLiteral("SVSDACPManagerConnectionDidChangeNotification");

/// DACP command numbers.
enum SVSDACPCommand : int {
    SVSDACPCommandStop = 1,
    SVSDACPCommandPlayPause = 2,
    SVSDACPCommandPreviousItem = 3,
    SVSDACPCommandNextItem = 4,
};

class SVSDACPManagerInterface
{
public:
    virtual ~SVSDACPManagerInterface() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool hasConnection() const = 0;
    virtual void sendCommand(int command) = 0;
    /// Looks for the session's sender's remote control (null: drops the link).
    virtual void loadDACPForConnection(const std::shared_ptr<SVSConnection> &connection) = 0;
    /// The linked sender's peer name and sender name, for display (empty without a link).
    virtual QString humanReadablePeerName() const { return {}; }
    virtual QString senderName() const { return {}; }
};

/// No DACP link is ever made.
class SVSNoDACPManager final : public SVSDACPManagerInterface
{
public:
    void start() override {}
    void stop() override {}
    bool hasConnection() const override { return false; }
    void sendCommand(int) override {}
    void loadDACPForConnection(const std::shared_ptr<SVSConnection> &) override {}
};
