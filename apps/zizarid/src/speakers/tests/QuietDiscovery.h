#pragma once
// A network on which nothing is ever found: for tests of the speakers the cabinet holds itself,
// away from the DNS-SD daemon.

#include "speakers/ASDNetService.h"

class QuietDiscovery : public ASDServiceDiscovery
{
public:
    std::unique_ptr<ASDNetServiceBrowser> browserForServiceType(const QString &type) override
    {
        class Browser : public ASDNetServiceBrowser
        {
        public:
            explicit Browser(QString type) : m_type(std::move(type)) {}
            QString serviceType() const override { return m_type; }
            void startBrowser(Handler, Handler) override {}
            void stopBrowser() override {}

        private:
            QString m_type;
        };
        return std::make_unique<Browser>(type);
    }
};
