// The session the module runs for every POP3 connection.
#pragma once

#include "lib/HostInterface.h"
#include "lib/ProxySession.h"

class CPop3Session : public CProxySession {
public:
    CPop3Session();
    ~CPop3Session() override;

    bool readConfiguration() override;

    const Pop3Configuration& Configuration() const { return m_Configuration; }

private:
    Pop3Configuration m_Configuration = {};
};
