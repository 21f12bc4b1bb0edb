// Opening conversation pages from the main page: after a pairing, from a
// nearby tile, from a request dialog's "Accept" and from the "Received"
// toast. One page per device name at a time; the main page redraws when the
// page closes.

#include "ui/main_page/main_page_state.h"

ConnectionPageState *MainPageState::openConnectionPage(ConnectionPage page)
{
    if (!m_mounted || page.deviceName.isEmpty() || ConnectionPage::_openDevices.contains(page.deviceName))
        return nullptr;
    auto *state = new ConnectionPageState(std::move(page), this);
    QPointer<MainPageState> self(this);
    connect(state, &ConnectionPageState::closed, this, [self] {
        if (self && self->m_mounted)
            self->redraw();
    });
    Q_EMIT connectionPageRequested(state);
    return state;
}

void MainPageState::openNearbyConnection(const QVariantMap &device)
{
    const QString name = device.value(QStringLiteral("name")).toString();
    const QString ip = device.value(QStringLiteral("ip")).toString();
    openConnectionPage({name,
                        std::nullopt,
                        ip.isEmpty() ? std::nullopt : std::optional(ip),
                        false,
                        WireProtocol::ReceiveModePort,
                        {}});
}
