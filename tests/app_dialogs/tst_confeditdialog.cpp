// The boot-partition editor. vfat cannot be mounted here, so a "mount" stub
// binds a fixture folder at /boot (a tmpfs of the sandbox, never the host's);
// an "umount" stub records the call and undoes the bind.

#include "confeditdialog.h"
#include "confeditdialogtab.h"
#include "modalanswer.h"
#include "screenshot.h"
#include "widgettestmain.h"

#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include <sys/stat.h>

using namespace zarn::test;

namespace {

// The last line ends in CRLF too, so text appended to it starts a line of its own.
const QByteArray kCrlfConfig = "# boot settings\r\ndtparam=audio=on\r\nhdmi_group=2\r\n";
// Has characters of two and three bytes in UTF-8 and ends its line with a bare LF, unlike the
// other fixture, so the two files of one dialog differ in their line ends.
const QByteArray kUtf8Cmdline = "console=ttyS0,115200 root=/dev/mmcblk0p2 label=\xc3\xa4\xc3\xb6\xe2\x82\xac rw\n";

// What tells a file that was left alone from one written again with the same bytes: writing in
// place changes the time, replacing the file changes the inode. The defaults stand for a missing
// file, which thus differs from an empty one.
struct FileState {
    QByteArray bytes;
    qint64 mtimeNs = -1;
    ino_t inode = 0;
    bool exists = false;
    bool operator==(const FileState &o) const
    {
        return bytes == o.bytes && mtimeNs == o.mtimeNs && inode == o.inode && exists == o.exists;
    }
};

FileState state(const QString &path)
{
    FileState s;
    struct stat st;
    // A missing file is no failure here: the caller gets the defaults, with exists false.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return s;
    s.exists = true;
    // Widened before the multiplication, as seconds times 1000000000 do not fit into 32 bits.
    s.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.inode = st.st_ino;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        s.bytes = f.readAll();
    return s;
}

// A QVERIFY in a helper returns from the helper alone. The failure is recorded, but the calling
// test goes on.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// Tab 0 is config.txt and tab 1 is cmdline.txt. The index must exist, so this is not for a dialog
// whose mount failed.
QPlainTextEdit *editorOf(ConfEditDialog &dlg, int tab)
{
    return dlg.tabs().at(tab)->editor();
}

// Goes through the real button, so the dialog's own connections run. click() returns after they
// have, and the result can be read right away. Needs a button box with the object name buttonBox.
void clickOk(ConfEditDialog &dlg)
{
    dlg.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
}

// Types at the end of the editor, as a user would.
void typeAtEnd(QPlainTextEdit *edit, const QString &text)
{
    // The cursor stands at the start after a text is set, so it is moved first. Real key events
    // are used because a read-only editor ignores them, while setting the text from code would get
    // past that.
    edit->moveCursor(QTextCursor::End);
    QTest::keyClicks(edit, text);
}

// The fixture folder shows at /boot while the stub's bind is in place.
bool bootIsMounted()
{
    return QFile::exists(QStringLiteral("/boot/.fixture"));
}

} // namespace

// Each test writes files into m_fixture, opens a ConfEditDialog, acts on it as a user would and
// compares the files afterwards. The constructor calls the mount stub, which binds the fixture at
// /boot, and the destructor calls the umount stub. Most dialogs therefore live in a block of their
// own, so that the checks after it see the state once the bind is gone. The files are read through
// the fixture's path, which works with or without the bind.
class TestConfEditDialog : public QObject
{
    Q_OBJECT

    QString m_fixture;
    ToolStub m_mount;
    ToolStub m_umount;

    // Ignores the arguments the dialog passes; those are checked through the recorded calls. The
    // full path /usr/bin/mount keeps the script from calling itself. Lines in extra run only once
    // the bind is in place.
    void stubMount(const QByteArray &extra = QByteArray())
    {
        m_mount.setScript("/usr/bin/mount --bind '" + QFile::encodeName(m_fixture) + "' /boot || exit 32\n" + extra);
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips all the tests of the class, not just this function.
        if (!QFileInfo(QStringLiteral("/boot")).isDir())
            QSKIP("this machine has no /boot to mount over");
    }

    void init()
    {
        Sandbox &sb = Sandbox::instance();
        // First of all, so that the folder and the stubs made below belong to the coming test
        // alone.
        sb.reset();
        m_fixture = sb.makeTempDir(QStringLiteral("bootfs"));
        // The marker bootIsMounted looks for: it shows at /boot only through the bind.
        writeBytes(m_fixture + QStringLiteral("/.fixture"), "");
        m_mount = sb.stubPathTool(QStringLiteral("mount"));
        // Uses both m_fixture and m_mount, so it cannot come before either is set.
        stubMount();
        m_umount = sb.stubPathTool(QStringLiteral("umount"));
        // Hands the dialog's own arguments on to the real umount, so a wrong mount point would
        // leave the bind in place.
        m_umount.setScript("/usr/bin/umount \"$@\" || exit 32\n");
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("editable");
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("ASCII, LF") << QByteArray("a=1\nb=2\n") << true;
        QTest::newRow("no final line end") << QByteArray("a=1\nb=2") << true;
        QTest::newRow("CRLF") << kCrlfConfig << true;
        QTest::newRow("UTF-8") << kUtf8Cmdline << true;
        // The literal is split because a hex escape takes in all hex digits that follow: the a
        // would become part of \xbf. The no-break space row is split for the same reason, before
        // its 1.
        QTest::newRow("UTF-8 with BOM") << QByteArray("\xef\xbb\xbf" "a=1\n") << true;
        // The length is given because the array would otherwise end at the NUL, after 4 bytes of
        // 9.
        QTest::newRow("NUL byte") << QByteArray("a=1\n\0b=2\n", 9) << false;
        QTest::newRow("invalid UTF-8 (Latin-1)") << QByteArray("label=\xe4\n") << false;
        // The editor takes a lone CR for a line break and gives back a line feed, so the byte is
        // lost.
        QTest::newRow("lone CR") << QByteArray("a=1\rb=2\n") << false;
        // One kind of line end for the whole file cannot bring back both kinds.
        QTest::newRow("mixed line ends") << QByteArray("a=1\r\nb=2\n") << false;
        // toPlainText() gives a no-break space back as a plain one, so two bytes would come back
        // as one.
        QTest::newRow("no-break space") << QByteArray("a=\xc2\xa0" "1\n") << false;
    }
    void roundTrip()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, editable);
        QPlainTextEdit edit;
        // Sent through a real editor, since the losses come from there as well as from decoding.
        // Whatever does not come back byte for byte counts as not editable.
        edit.setPlainText(confTextDecode(bytes));
        QCOMPARE(confTextRoundTrips(bytes, edit.toPlainText()), editable);
    }

    void okWithoutEditsWritesNothing()
    {
        writeBytes(m_fixture + QStringLiteral("/config.txt"), kCrlfConfig);
        writeBytes(m_fixture + QStringLiteral("/cmdline.txt"), kUtf8Cmdline);
        const FileState config = state(m_fixture + QStringLiteral("/config.txt"));
        const FileState cmdline = state(m_fixture + QStringLiteral("/cmdline.txt"));
        QTest::qWait(20); // a rewrite would show in the times
        {
            ConfEditDialog dlg(QStringLiteral("/dev/mmcblk0p1"));
            QCOMPARE(m_mount.calls().size(), 1);
            // The first argument is the program itself and is left out. The vfat type is seen only
            // here, as the stub binds a folder instead.
            QCOMPARE(m_mount.calls().first().argv.mid(1),
                     (QStringList{"-t", "vfat", "/dev/mmcblk0p1", "/boot"}));
            QVERIFY(bootIsMounted());
            QTabWidget *tabs = dlg.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
            QCOMPARE(tabs->count(), 2);
            QCOMPARE(tabs->tabText(0), QStringLiteral("config.txt"));
            QCOMPARE(tabs->tabText(1), QStringLiteral("cmdline.txt"));
            // The editor holds bare line feeds; the CRs of the file are not shown and have to be
            // put back on writing.
            QCOMPARE(editorOf(dlg, 0)->toPlainText(), QStringLiteral("# boot settings\ndtparam=audio=on\nhdmi_group=2\n"));
            QVERIFY(editorOf(dlg, 1)->toPlainText().contains(QString::fromUtf8("äö€")));
            QVERIFY(!dlg.tabs().at(0)->isReadOnly());
            QVERIFY(!dlg.tabs().at(1)->isReadOnly());
            dlg.show();
            clickOk(dlg);
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
            QVERIFY(m_umount.calls().isEmpty()); // the dialog still lives
        }
        // Compares time and inode too, so writing the same bytes again would fail.
        QVERIFY(state(m_fixture + QStringLiteral("/config.txt")) == config);
        QVERIFY(state(m_fixture + QStringLiteral("/cmdline.txt")) == cmdline);
        QCOMPARE(m_umount.calls().size(), 1);
        QCOMPARE(m_umount.calls().first().argv.mid(1), QStringList{QStringLiteral("/boot")});
        QVERIFY(!bootIsMounted());
    }

    void editWrittenKeepingEncodingAndLineEnds()
    {
        writeBytes(m_fixture + QStringLiteral("/config.txt"), kCrlfConfig);
        writeBytes(m_fixture + QStringLiteral("/cmdline.txt"), kUtf8Cmdline);
        const FileState cmdline = state(m_fixture + QStringLiteral("/cmdline.txt"));
        {
            ConfEditDialog dlg(QStringLiteral("/dev/mmcblk0p1"));
            dlg.show();
            // Key presses are sent once the window is really on the screen.
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            typeAtEnd(editorOf(dlg, 0), QStringLiteral("gpu_mem=64"));
            QTest::keyClick(editorOf(dlg, 0), Qt::Key_Return);
            clickOk(dlg);
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
        }
        // Return puts a line feed into the editor, yet the file gets CRLF like its other lines.
        QCOMPARE(state(m_fixture + QStringLiteral("/config.txt")).bytes, kCrlfConfig + "gpu_mem=64\r\n");
        QVERIFY(state(m_fixture + QStringLiteral("/cmdline.txt")) == cmdline); // not touched: not written

        // Characters the user did not touch stay as they were.
        {
            // A second dialog mounts again and reads the files anew, so this edit does not build
            // on what the first one held in memory.
            ConfEditDialog dlg(QStringLiteral("/dev/mmcblk0p1"));
            dlg.show();
            editorOf(dlg, 1)->moveCursor(QTextCursor::Start);
            QTest::keyClicks(editorOf(dlg, 1), QStringLiteral("quiet "));
            clickOk(dlg);
        }
        // Typing before the two- and three-byte characters must leave their bytes as they were.
        QCOMPARE(state(m_fixture + QStringLiteral("/cmdline.txt")).bytes, "quiet " + kUtf8Cmdline);
    }

    void unsafeFilesOpenReadOnly_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Without the length the array would end at the first NUL, after 14 bytes, and the row
        // would test plain text.
        QTest::newRow("NUL byte") << QByteArray("kernel=zImage\n\0\0\0garbage\n", 26);
        // The single byte e9 is é in Latin-1. In UTF-8 it would start a sequence of three bytes,
        // and the line feed after it breaks that.
        QTest::newRow("invalid UTF-8") << QByteArray("# caf\xe9\nkernel=zImage\n");
    }
    void unsafeFilesOpenReadOnly()
    {
        QFETCH(QByteArray, bytes);
        writeBytes(m_fixture + QStringLiteral("/config.txt"), bytes);
        const FileState before = state(m_fixture + QStringLiteral("/config.txt"));
        {
            ConfEditDialog dlg(QStringLiteral("/dev/mmcblk0p1"));
            dlg.show();
            QVERIFY(dlg.tabs().at(0)->isReadOnly());
            QVERIFY(editorOf(dlg, 0)->isReadOnly());
            // Read-only does not mean hidden: the readable start of the file is still shown.
            QVERIFY(editorOf(dlg, 0)->toPlainText().startsWith(QStringLiteral("kernel=zImage")) ||
                    editorOf(dlg, 0)->toPlainText().startsWith(QStringLiteral("# caf")));
            typeAtEnd(editorOf(dlg, 0), QStringLiteral("x=1"));
            // The keys above change nothing in a read-only editor, so the flag is set by hand. OK
            // must leave the file alone even when the document claims to be modified.
            editorOf(dlg, 0)->document()->setModified(true);
            clickOk(dlg);
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
        }
        QVERIFY(state(m_fixture + QStringLiteral("/config.txt")) == before);
    }

    void missingFileCreatedWhenTypedInto()
    {
        writeBytes(m_fixture + QStringLiteral("/config.txt"), "a=1\n");
        {
            ConfEditDialog dlg(QStringLiteral("/dev/mmcblk0p1"));
            dlg.show();
            // A missing file still gets its tab, empty and open for typing.
            QCOMPARE(editorOf(dlg, 1)->toPlainText(), QString());
            QVERIFY(!dlg.tabs().at(1)->isReadOnly());
            clickOk(dlg);
        }
        QVERIFY(!state(m_fixture + QStringLiteral("/cmdline.txt")).exists); // nothing typed, nothing made
        {
            ConfEditDialog dlg(QStringLiteral("/dev/mmcblk0p1"));
            dlg.show();
            typeAtEnd(editorOf(dlg, 1), QStringLiteral("console=ttyS0"));
            clickOk(dlg);
        }
        // Exactly what was typed: no line end is added.
        QCOMPARE(state(m_fixture + QStringLiteral("/cmdline.txt")).bytes, QByteArray("console=ttyS0"));
    }

    void cancelWritesNothing()
    {
        writeBytes(m_fixture + QStringLiteral("/config.txt"), "a=1\n");
        const FileState before = state(m_fixture + QStringLiteral("/config.txt"));
        {
            ConfEditDialog dlg(QStringLiteral("/dev/mmcblk0p1"));
            dlg.show();
            typeAtEnd(editorOf(dlg, 0), QStringLiteral("b=2"));
            dlg.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click();
            QCOMPARE(dlg.result(), int(QDialog::Rejected));
        }
        QVERIFY(state(m_fixture + QStringLiteral("/config.txt")) == before);
        // Cancelling also unmounts, as that hangs on the end of the dialog and not on how it was
        // closed.
        QCOMPARE(m_umount.calls().size(), 1);
    }

    void failedWriteNamesTheFileAndStaysOpen()
    {
        writeBytes(m_fixture + QStringLiteral("/config.txt"), "a=1\n");
        // Turns the bind read-only after it is made. Reading still works, so the dialog opens
        // normally, and writing fails even for root, whom file permissions would not stop.
        stubMount("/usr/bin/mount -o remount,bind,ro /boot || exit 32\n");
        ConfEditDialog dlg(QStringLiteral("/dev/mmcblk0p1"));
        dlg.show();
        typeAtEnd(editorOf(dlg, 0), QStringLiteral("b=2"));
        // Has to stand ready before the click, since the error box is modal and the click does not
        // return until it is closed.
        ModalAnswer box(ModalAnswer::click(QMessageBox::Close), "QMessageBox");
        clickOk(dlg);
        QCOMPARE(box.count(), 1);
        QCOMPARE(box.seen().first().title, QStringLiteral("Error"));
        QCOMPARE(box.seen().first().icon, QMessageBox::Critical);
        QVERIFY2(box.seen().first().text.contains(QStringLiteral("/boot/config.txt")), qPrintable(box.seen().first().text));
        QVERIFY(dlg.isVisible());
        // A failed write must not accept the dialog: it stays open, so the user can try again or
        // copy the text.
        QVERIFY(dlg.result() != QDialog::Accepted);
        QCOMPARE(state(m_fixture + QStringLiteral("/config.txt")).bytes, QByteArray("a=1\n"));
        QCOMPARE(editorOf(dlg, 0)->toPlainText(), QStringLiteral("a=1\nb=2")); // the edit is still there
    }

    void failedMount()
    {
        // Drops the bind set up by init; the exit code alone then makes the mount fail.
        m_mount.setScript(QByteArray());
        m_mount.setExitCode(32);
        {
            // Made before the dialog, because the constructor itself shows the error box.
            ModalAnswer box(ModalAnswer::click(QMessageBox::Close));
            ConfEditDialog dlg(QStringLiteral("/dev/mmcblk0p1"));
            QCOMPARE(box.count(), 1);
            QCOMPARE(box.seen().first().title, QStringLiteral("Error"));
            QCOMPARE(box.seen().first().text, QStringLiteral("Error mounting boot partition"));
            QCOMPARE(box.seen().first().icon, QMessageBox::Critical);
            QCOMPARE(box.seen().first().buttons, QStringList{QStringLiteral("Close")});
            QCOMPARE(dlg.findChild<QTabWidget *>()->count(), 0);
            QVERIFY(dlg.tabs().isEmpty());
            dlg.show();
            clickOk(dlg);
            // With no tabs there is nothing to write, so OK just closes the dialog.
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
        }
        // Not mounted by the dialog: not unmounted by it.
        QVERIFY(m_umount.calls().isEmpty());
    }

    void screenshot()
    {
        writeBytes(m_fixture + QStringLiteral("/config.txt"), kCrlfConfig);
        writeBytes(m_fixture + QStringLiteral("/cmdline.txt"), kUtf8Cmdline);
        ConfEditDialog dlg(QStringLiteral("/dev/mmcblk0p1"));
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Config editor"));
        // Size, font and modality are read before show(), so these are the values the constructor
        // sets and not what a window manager made of them.
        QCOMPARE(dlg.size(), QSize(450, 350));
        QCOMPARE(dlg.font().pointSize(), 12);
        QCOMPARE(dlg.windowModality(), Qt::WindowModal);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // An empty result would mean that no picture was saved.
        QVERIFY(!saveScreenshot(&dlg, QStringLiteral("confeditdialog")).isEmpty());
    }
};

ZARN_SANDBOX_WIDGET_TEST_MAIN(TestConfEditDialog)
#include "tst_confeditdialog.moc"
