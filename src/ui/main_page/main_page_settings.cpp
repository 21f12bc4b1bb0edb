// The "Settings" button: the settings page, handed this page's identity
// reload and its map of saved devices online.

#include "ui/main_page/main_page_state.h"

#include "ui/settings_page/settings_page_state.h"

void MainPageState::openSettingsPage()
{
    if (!m_mounted)
        return;
    QPointer<MainPageState> self(this);
    SettingsPageState::Options options;
    // Settings changes (a new name) and the page's closing reload the header
    // at once rather than at the next 30-second refresh.
    options.onIdentityChanged = [self] {
        if (self && self->m_mounted)
            self->_loadIdentity();
    };
    options.onlineDevices = [self] { return self ? self->core()._onlineTrusted : QVariantMap(); };
    options.networkSource = m_options.networkSource;
    auto *state = new SettingsPageState(std::move(options), this);
    connect(state, &SettingsPageState::closed, state, &QObject::deleteLater);
    Q_EMIT settingsPageRequested(state);
}
