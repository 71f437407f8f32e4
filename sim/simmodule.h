#pragma once

// The simulated module: everything the installer finds on a real i.MX8MM
// eMMC module, made inside the simulator's private namespaces. See
// docs/SIMULATOR.md.

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace zarn::test {
class BackgroundProcess;
class LoopDevice;
class SimulatedModule;
class ZeroconfDaemons;
}

namespace zarn::sim {

enum class DisplayMode { Xvfb, Host, Offscreen };

// The host's trees the module has its own of: the sandbox's, /tmp and the
// USB gadgets' configuration file system. Host folders below them that the
// module needs are carried through at their own paths.
QStringList moduleTrees();

struct SimOptions
{
    QString stateDir;           // host-visible folder for the interface files
    DisplayMode display = DisplayMode::Xvfb;
    QString hostDisplay;        // DisplayMode::Host: ":0"
    QByteArray hostXauthority;  // its cookie file's content, read before /run is replaced
    QString screen = QStringLiteral("1280x800");
    bool runZarn = true;
    bool hold = false;          // keep the module up after the installer ends
    bool failingImage = false;  // a demo image whose download fails
    QStringList throttles;      // "FILE=BYTES_PER_SECOND": files the image server sends slowly
    QString zarn;               // the installer binary
    QStringList zarnArgs;
};

class SimulatedModule : public QObject
{
    Q_OBJECT
public:
    explicit SimulatedModule(const SimOptions &options, QObject *parent = nullptr);
    ~SimulatedModule() override;

    // Builds the module and starts its services; false after a failure that
    // leaves no usable module (the reason has been printed).
    bool setUp();
    bool startZarn();
    // Stops every process and releases every device and mount; idempotent.
    void tearDown();

    int zarnExitCode() const { return m_zarnExitCode; }

signals:
    void zarnEnded(int exitCode);

private:
    bool privateTmp();
    bool moduleFixtures();
    bool configBlock();
    bool systemFiles();
    bool stubs();
    bool network();
    bool demoImages();
    bool usbStick();
    bool imageServer();
    void zeroconf();
    bool display();
    bool waitForWindowManager();
    void exportEnvironment();
    void writeState();
    void relayZarnOutput();

    QString statePath(const QString &name) const;
    void setEnv(const QString &name, const QString &value);

    SimOptions m_options;
    QString m_token;
    QString m_work;         // in the private scratch space
    QString m_serverRoot;
    QString m_usbDiskFile;
    QStringList m_products; // "0055", ... of the detected SoC
    std::unique_ptr<zarn::test::SimulatedModule> m_module; // SoC, eMMC, host name, start-up tools
    std::unique_ptr<zarn::test::LoopDevice> m_usb;
    std::unique_ptr<zarn::test::BackgroundProcess> m_httpServer;
    std::unique_ptr<zarn::test::BackgroundProcess> m_xvfb;
    std::unique_ptr<zarn::test::BackgroundProcess> m_windowManager;
    std::unique_ptr<zarn::test::ZeroconfDaemons> m_zeroconf;
    std::vector<std::unique_ptr<zarn::test::BackgroundProcess>> m_publishers;
    QString m_zeroconfNote;
    QList<QPair<QString, QString>> m_env; // what commands inside the module get
    QProcess m_zarnProcess;
    QByteArray m_zarnPending;
    int m_zarnExitCode = -1;
    bool m_tornDown = false;
};

} // namespace zarn::sim
