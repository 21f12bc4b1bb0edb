#include "tray_icon.h"

#include "core/app_core.h"
#include "core/pairing_service.h"
#include "tray/tray_log.h"

#include <QAction>
#include <QApplication>
#include <QDebug>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {

const QString kTitle = QStringLiteral("Wispernest");

// The window's icon; a plain accent disc where the SVG could not be read
// (no SVG plugin), since a tray icon without an image is not shown at all.
QIcon trayImage()
{
    const QIcon app = QGuiApplication::windowIcon();
    if (!app.isNull() && !app.availableSizes().isEmpty())
        return app;
    if (!app.isNull() && !app.pixmap(32).isNull())
        return app;
    QPixmap disc(64, 64);
    disc.fill(Qt::transparent);
    QPainter painter(&disc);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x7a, 0x8c));
    painter.drawEllipse(4, 4, 56, 56);
    return QIcon(disc);
}

} // namespace

TrayIcon::TrayIcon(AppCore &core, Actions actions, QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_actions(std::move(actions))
    , m_menu(std::make_unique<QMenu>())
{
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    m_open = m_menu->addAction(QStringLiteral("Open"));
    m_open->setObjectName(QStringLiteral("trayOpen"));
    m_receiveMode = m_menu->addAction(QStringLiteral("Receive mode"));
    m_receiveMode->setObjectName(QStringLiteral("trayReceiveMode"));
    m_receiveMode->setCheckable(true);
    m_menu->addSeparator();
    m_quit = m_menu->addAction(QStringLiteral("Quit"));
    m_quit->setObjectName(QStringLiteral("trayQuit"));

    connect(m_open, &QAction::triggered, this, [this] {
        if (m_actions.open)
            m_actions.open();
    });
    // `triggered` comes from the user only; the check mark set from the
    // core's state below does not switch anything.
    connect(m_receiveMode, &QAction::triggered, this, [this](bool on) {
        qCInfo(lcTray).noquote() << "Receive mode" << (on ? "on" : "off") << "from the tray";
        m_core.pairing()._setReceiveMode(on);
        // The core may refuse (no network): show what it did.
        follow();
    });
    connect(m_quit, &QAction::triggered, this, [this] {
        qCInfo(lcTray).noquote() << "Quit from the tray";
        if (m_actions.quit)
            m_actions.quit();
    });

    m_icon = new QSystemTrayIcon(trayImage(), this);
    m_icon->setContextMenu(m_menu.get());
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
            return;
        if (m_actions.open)
            m_actions.open();
    });
    connect(&m_core, &AppCore::stateChanged, this, &TrayIcon::follow);
    follow();
}

TrayIcon::~TrayIcon()
{
    // The icon leaves the tray before its menu goes.
    delete m_icon;
    m_icon = nullptr;
}

std::unique_ptr<QGuiApplication> TrayIcon::makeApplication(int &argc, char **argv)
{
    return std::make_unique<QApplication>(argc, argv);
}

bool TrayIcon::available()
{
    return qobject_cast<QApplication *>(QCoreApplication::instance()) && QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::show()
{
    m_icon->show();
    qCInfo(lcTray).noquote() << "Tray icon shown";
}

void TrayIcon::hide()
{
    m_icon->hide();
}

bool TrayIcon::isVisible() const
{
    return m_icon->isVisible();
}

void TrayIcon::follow()
{
    const bool on = m_core._receiveMode;
    if (m_receiveMode->isChecked() != on)
        m_receiveMode->setChecked(on);
    m_icon->setToolTip(on ? kTitle + QStringLiteral(" \u00b7 Receive mode on") : kTitle);
}
