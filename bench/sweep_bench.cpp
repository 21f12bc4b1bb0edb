// One subnet sweep, measured. Run inside a lab host (bench/sweep_bench.py):
// it sweeps that host's /24 as the app does and prints one JSON line with
// the wall time, the devices found, the peak resident memory (VmHWM) and the
// peak number of open file descriptors sampled during the sweep.
//
//   sweep_bench            one scanForDevices()
//   sweep_bench --raw      baseline: bare TCP connects to the same 508
//                          targets with the same 2 s limit, no HTTP

#include "presence/discovery_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroTask>

#include <cstdio>
#include <vector>

namespace {

// The count includes the descriptor opened to list the directory, in every sample alike. The
// System filter is needed because sockets appear here as links without a real target.
int openFds()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// Unlike a bare name, the field is passed with its colon, as in "VmHWM:". Returns kilobytes, or -1
// if the file or the field can't be read.
qint64 statusKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The address is taken by value so that the coroutine keeps its own copy; the caller's string is
// gone by the time the connect finishes.
QCoro::Task<bool> rawConnect(QString ip, quint16 port)
{
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    // A refused connection and one that runs into the two-second limit both give false.
    const bool ok = co_await qCoro(socket).connectToHost(ip, port, QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol,
                                                         std::chrono::milliseconds(2000));
    socket.abort();
    co_return ok;
}

QCoro::Task<int> rawSweep()
{
    const DiscoveryService::Network net = co_await DiscoveryService::network();
    if (!net.connected)
        co_return 0;
    // A QCoro task starts when it is called, so filling this list launches all the connects side
    // by side.
    std::vector<QCoro::Task<bool>> probes;
    // Addresses 0 and 255 of a /24 are the network and broadcast addresses. With the host's own
    // address skipped, 253 hosts on two ports make 506 probes.
    for (int h = 1; h <= 254; ++h) {
        const QString ip = net.subnet + QLatin1Char('.') + QString::number(h);
        if (ip == net.ip)
            continue;
        probes.push_back(rawConnect(ip, DiscoveryService::ReceivePort));
        probes.push_back(rawConnect(ip, DiscoveryService::BackgroundPort));
    }
    int connected = 0;
    // Awaiting in order doesn't make the probes take turns, so the total wait is near that of the
    // slowest one, not the sum.
    for (auto &p : probes)
        connected += (co_await p) ? 1 : 0;
    co_return connected;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool raw = app.arguments().contains(QStringLiteral("--raw"));

    const int fdsBefore = openFds();
    const qint64 rssBefore = statusKb("VmRSS:");
    int peakFds = fdsBefore;
    QTimer sampler;
    // Runs on the same event loop as the sweep, so a peak between two ticks can be missed.
    QObject::connect(&sampler, &QTimer::timeout, [&] { peakFds = std::max(peakFds, openFds()); });
    sampler.start(5);

    QJsonObject out;
    QElapsedTimer clock;
    clock.start();
    // The captures live in the lambda object, not in the coroutine, so it needs a name that
    // outlasts the sweep; a temporary would leave them dangling after the first suspension.
    auto run = [&]() -> QCoro::Task<> {
        if (raw) {
            out.insert(QStringLiteral("connected"), co_await rawSweep());
        } else {
            // Lives in the coroutine's frame and so stays alive across the await.
            DiscoveryService discovery;
            const QList<DeviceEntry> found = co_await discovery.scanForDevices();
            QJsonArray devices;
            for (const DeviceEntry &d : found)
                devices.append(QJsonObject::fromVariantMap(d));
            out.insert(QStringLiteral("found"), int(found.size()));
            out.insert(QStringLiteral("devices"), devices);
        }
        out.insert(QStringLiteral("wallMs"), clock.elapsed());
        app.quit();
    };
    // Runs up to the first suspension at once; the event loop below carries the rest.
    auto task = run();
    app.exec();

    peakFds = std::max(peakFds, openFds());
    out.insert(QStringLiteral("mode"), raw ? QStringLiteral("raw-connect") : QStringLiteral("sweep"));
    out.insert(QStringLiteral("fdsBefore"), fdsBefore);
    out.insert(QStringLiteral("peakFds"), peakFds);
    out.insert(QStringLiteral("rssBeforeKb"), rssBefore);
    // The peak is not reset before the sweep, so it covers the whole process, start-up included.
    out.insert(QStringLiteral("vmHwmKb"), statusKb("VmHWM:"));
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return 0;
}
