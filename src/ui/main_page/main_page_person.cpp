// The main page as the person the core asks: the two connection notices,
// through the page's own dialogs. Pairing's questions are answered in
// main_page_pairing.cpp and main_page_receive.cpp, the incoming offer and the
// "Received" notice in main_page_transfers.cpp.

#include "ui/main_page/main_page_state.h"

void MainPageState::tellConnectionEnded(const QString &deviceName)
{
    _showDisconnectDialog(deviceName);
}

void MainPageState::tellConnectionTimeUpdated(const QString &deviceName, int minutes)
{
    _showTimeAdjustDialog(deviceName, minutes);
}
