// The core's background server (4569), as the page's tests and the
// conversation pages reach it. Its routes are the services' own.

#include "ui/main_page/main_page_state.h"

QCoro::Task<> MainPageState::_startBgReceiveServer()
{
    return m_core->startBgServer();
}

QCoro::Task<> MainPageState::ensureBgServerRunning()
{
    return AppCore::ensureBgServerRunning();
}
