// Outside a device build the shutdown only says what it would do: the
// commands act on the whole machine ("umount -ar" remounts busy file systems
// read-only in every mount namespace), so none of them may run here.

#include "shutdown.h"
#include "testmain.h"

using namespace zarn::test;

class TestShutdown : public QObject
{
    Q_OBJECT
private slots:
    void logsInsteadOfRunning()
    {
        if (shutdownIsReal())
            QSKIP("device build: the real shutdown must never run on a development machine");
        Sandbox &sb = Sandbox::instance();
        sb.reset();
        ToolStub ifdown = sb.stubPathTool(QStringLiteral("ifdown"));
        ToolStub umount = sb.stubPathTool(QStringLiteral("umount"));
        QTest::ignoreMessage(QtDebugMsg, "Not a device build, would run: ifdown -a");
        QTest::ignoreMessage(QtDebugMsg, "Not a device build, would run: /etc/init.d/save-rtc.sh");
        QTest::ignoreMessage(QtDebugMsg, "Not a device build, would run: umount -ar");
        QTest::ignoreMessage(QtDebugMsg, "Not a device build, would call reboot with 0x4321fedc");
        shutdownModule(ZARN_RB_POWER_OFF);
        QVERIFY(ifdown.calls().isEmpty());
        QVERIFY(umount.calls().isEmpty());
    }
};

ZARN_SANDBOX_TEST_MAIN(TestShutdown)
#include "tst_shutdown.moc"
