#include "Pop3Handler/Pop3Session.h"

#include "Common/srclib/DebugLog.h"

CPop3Session::CPop3Session()
{
    m_nProtocolId = kPop3ProtocolId;
}

CPop3Session::~CPop3Session() = default;

bool CPop3Session::readConfiguration()
{
    std::uint64_t size = sizeof(m_Configuration);
    const std::int32_t result = m_pFunc->GetConfiguration(1, 0, &m_Configuration, &size);
    if (result == 0) return true;
    DEBUG_LOG(Error, "readConfiguration fails (%d)", result);
    m_pFunc->ReportError(m_nProtocolId, result);
    return false;
}
