// The window's parts on their own: the text dialog, the spinner, the
// configuration block dialog with its barcode scanner, the input filters
// and the decisions that are plain functions (switches, exit codes, status,
// list texts, space labels).
#include "configblock.h"
#include "confinedtextdocument.h"
#include "configblockdialog.h"
#include "imagelisttexts.h"
#include "imagemapkeys.h"
#include "installerstatus.h"
#include "longpresshandler.h"
#include "rightbuttonfilter.h"
#include "scrolltextdialog.h"
#include "shutdown.h"
#include "startupswitches.h"
#include "waitingspinnerwidget.h"
#include "modalanswer.h"
#include "widgettestmain.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <cmath>
#include <limits>

using namespace zarn::test;

namespace {

// Borrowed pointers to the dialog's input widgets. The dialog owns them as its children, so a
// value of this type must not outlive the dialog it was taken from.
struct DialogFields {
    QComboBox *type;
    QLineEdit *version;
    QLineEdit *serial;
};

// Looks the widgets up by object name, so those three names are a contract with the dialog.
// findChild gives null when the name or the widget class does not match, and the tests use the
// pointers unchecked.
DialogFields fields(ConfigBlockDialog &d)
{
    return {d.findChild<QComboBox *>(QStringLiteral("moduleType")),
            d.findChild<QLineEdit *>(QStringLiteral("moduleVersion")),
            d.findChild<QLineEdit *>(QStringLiteral("moduleSerial"))};
}

// Types into a masked field as a user would, from its start.
void typeInto(QLineEdit *field, const QString &text)
{
    // Real key events are used instead of setText so that the input mask judges each character in
    // turn. Backspace on the full selection empties the editable positions, while the mask's fixed
    // characters stay. From the start of the field, typing "11A" into the version field then gives
    // "V1.1A", because the first digit skips over the fixed V.
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    field->home(false);
    QTest::keyClicks(field, text);
}

// Types keys into the module-type box: the scanner's keystrokes.
void scan(QComboBox *box, const QString &keys)
{
    // A newline in the string stands for the Return key, and every other character is sent as a
    // key click of its Latin-1 code, so the strings passed in have to stay within Latin-1.
    for (const QChar c : keys) {
        if (c == QLatin1Char('\n'))
            QTest::keyClick(box, Qt::Key_Return);
        else
            QTest::keyClick(box, c.toLatin1());
    }
}

// Stands in for the system's handler of links.
class LinkCatcher : public QObject
{
    Q_OBJECT
public:
    // The links received, in order of arrival. Comparing the whole list also shows that a link was
    // handed over once and not twice.
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls this by name through the meta-object system, so it has to remain a
    // slot called open that takes one QUrl.
    void open(const QUrl &url) { urls << url; }
};

} // namespace

// Each private slot is a test that builds its own objects, so the tests share no state through
// this class. A slot whose name ends in _data fills a table first, and Qt Test then runs the slot
// of the same name once per row, where QFETCH reads the row's columns.
class TestWindowParts : public QObject
{
    Q_OBJECT
private slots:
    // ---------------------------------------------------------- text dialog

    void scrollTextDialogLayout()
    {
        // Everything here is checked without showing the dialog, so size, flags and document must
        // already be settled by the constructor.
        ScrollTextDialog d(QStringLiteral("Title"), QStringLiteral("Text"), QDialogButtonBox::Ok);
        QCOMPARE(d.windowTitle(), QStringLiteral("Title"));
        QCOMPARE(d.size(), QSize(600, 440));
        QVERIFY(d.isModal());
        const Qt::WindowFlags flags = d.windowFlags();
        // Qt::Dialog consists of more than one bit, and testFlag demands all of them, so a plain
        // window would not pass for a dialog.
        for (Qt::WindowType f : {Qt::Dialog, Qt::WindowTitleHint, Qt::WindowStaysOnTopHint, Qt::CustomizeWindowHint,
                                 Qt::WindowCloseButtonHint})
            QVERIFY(flags.testFlag(f));
        QCOMPARE(d.textView()->toPlainText(), QStringLiteral("Text"));
        QVERIFY(d.textView()->isReadOnly());
        QCOMPARE(d.textView()->lineWrapMode(), QTextEdit::WidgetWidth);
        // Links are never followed inside the dialog.
        QVERIFY(!d.textView()->openLinks());
        // Its resources come from no folder at all.
        auto *document = qobject_cast<ConfinedTextDocument *>(d.textView()->document());
        // The cast gives null if the view were left with an ordinary QTextDocument, so this line
        // proves that the confined document is the one in use before its folder is read.
        QVERIFY(document);
        QCOMPARE(document->folder(), QString());
        QCOMPARE(d.buttonBox()->standardButtons(), QDialogButtonBox::StandardButtons(QDialogButtonBox::Ok));
    }

    // A link in a licence, clicked: a web address goes to the system's
    // handler, anything else (a file, a relative name, another scheme) to
    // nobody, and the dialog keeps its text.
    void scrollTextDialogLinks_data()
    {
        // The table needs both web schemes and three kinds of address that must be dropped. The
        // relative name matters because it has no scheme at all and could otherwise be resolved
        // against the document.
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("opened");
        QTest::newRow("http") << "http://example.com/licence" << true;
        QTest::newRow("https") << "https://example.com/licence" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("relative") << "other.txt" << false;
        QTest::newRow("other scheme") << "ftp://example.com/licence" << false;
    }
    void scrollTextDialogLinks()
    {
        QFETCH(QString, href);
        QFETCH(bool, opened);
        // The catcher stands for the system's handler of the link's own
        // scheme, whatever it is (none for a relative name): a link handed
        // on is seen in every row.
        const QString scheme = QUrl(href).scheme();
        // The order of these three lines matters. The handler registration is global to the
        // process, so the guard withdraws it even when a failed check leaves the test early. Being
        // declared after the catcher, the guard also runs before the catcher is destroyed.
        LinkCatcher catcher;
        QDesktopServices::setUrlHandler(scheme, &catcher, "open");
        const auto unset = qScopeGuard([scheme] { QDesktopServices::unsetUrlHandler(scheme); });
        ScrollTextDialog d(QStringLiteral("License"), QStringLiteral("<p><a href=\"%1\">link</a></p>").arg(href));
        // The dialog must really be on screen before the click: the text is laid out to the
        // visible width, and the click position is computed from that layout.
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QTextCursor inside(d.textView()->document());
        // Position 2 lies between the "i" and the "n" of "link", so the centre of the cursor's
        // rectangle falls inside the link's text and not on its edge.
        inside.setPosition(2);
        const QPoint at = d.textView()->cursorRect(inside).center();
        // Guards the rows that expect nothing to open. A click that missed the link would open
        // nothing either, and those rows would pass without testing anything.
        QVERIFY(!d.textView()->anchorAt(at).isEmpty());
        // The rectangle came from cursorRect, which uses viewport coordinates, so the click has to
        // go to the viewport and not to the text view around it.
        QTest::mouseClick(d.textView()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QCOMPARE(catcher.urls, opened ? QList<QUrl>{QUrl(href)} : QList<QUrl>());
        QCOMPARE(d.textView()->toPlainText(), QStringLiteral("link"));
    }

    // The result is expected to be the value of the pressed button, not QDialog's Accepted or
    // Rejected. Abort is therefore a nonzero answer that a caller can tell apart from Escape,
    // which gives 0.
    void scrollTextDialogResult_data()
    {
        QTest::addColumn<int>("buttons");
        QTest::addColumn<int>("press"); // 0: Escape
        QTest::addColumn<int>("result");

        QTest::newRow("Ok") << int(QDialogButtonBox::Ok) << int(QDialogButtonBox::Ok) << int(QDialogButtonBox::Ok);
        QTest::newRow("licence accepted")
            << int(QDialogButtonBox::Yes | QDialogButtonBox::Abort) << int(QDialogButtonBox::Yes)
            << int(QDialogButtonBox::Yes);
        QTest::newRow("licence refused")
            << int(QDialogButtonBox::Yes | QDialogButtonBox::Abort) << int(QDialogButtonBox::Abort)
            << int(QDialogButtonBox::Abort);
        QTest::newRow("Escape is 0") << int(QDialogButtonBox::Ok | QDialogButtonBox::Abort) << 0 << 0;
    }
    void scrollTextDialogResult()
    {
        QFETCH(int, buttons);
        QFETCH(int, press);
        QFETCH(int, result);
        ScrollTextDialog d(QStringLiteral("License"), QStringLiteral("text"),
                           QDialogButtonBox::StandardButtons(buttons));
        // Relabelled as a licence dialog does: the value stays the button's.
        if (d.buttonBox()->button(QDialogButtonBox::Yes)) {
            // Only the rows with a Yes button get here, since button() gives null for a button the
            // box does not contain. The ampersand marks the letter c as the mnemonic and remains
            // part of the text that is read back.
            d.setButtonText(QDialogButtonBox::Yes, QStringLiteral("I A&ccept"));
            QCOMPARE(d.buttonBox()->button(QDialogButtonBox::Yes)->text(), QStringLiteral("I A&ccept"));
        }
        // The answer has to be prepared before exec(), because exec() runs its own event loop and
        // returns only once the dialog is closed.
        ModalAnswer answers(press ? ModalAnswer::clickDialogButton(QDialogButtonBox::StandardButton(press))
                                  : ModalAnswer::key(Qt::Key_Escape));
        QCOMPARE(d.exec(), result);
        QCOMPARE(answers.count(), 1);
    }

    // Covers three rules together: the default button also takes the focus when the dialog opens,
    // a button from outside the box is ignored, and a plain letter can serve as the shortcut of a
    // button that is not the default.
    void scrollTextDialogShortcutAndDefault()
    {
        ScrollTextDialog d(QStringLiteral("Notes"), QStringLiteral("text"),
                           QDialogButtonBox::Ok | QDialogButtonBox::Abort);
        d.setButtonShortcut(QDialogButtonBox::Abort, QKeySequence(QStringLiteral("b")));
        d.setDefaultButton(QDialogButtonBox::Ok);
        QPushButton *ok = d.buttonBox()->button(QDialogButtonBox::Ok);
        QVERIFY(ok->isDefault());
        // A button of another box is not taken.
        QPushButton stranger;
        d.setDefaultButton(&stranger);
        QVERIFY(!stranger.isDefault());

        // Runs while exec() is waiting. With the focus on Ok, a result of Abort can only come from
        // the shortcut and not from the default button.
        ModalAnswer answers([ok](QWidget *w) {
            QVERIFY(ok->hasFocus());
            QTest::keyClick(w, Qt::Key_B);
        });
        // The shortcut "b" chooses Abort.
        QCOMPARE(d.exec(), int(QDialogButtonBox::Abort));
    }

    void scrollTextDialogLongText()
    {
        // 400 words are far more than the area can show at once. Without wrapping they would form
        // one very long line and give the horizontal scroll bar a range.
        QString text;
        for (int i = 0; i < 400; ++i)
            text += QStringLiteral("word%1 ").arg(i);
        ScrollTextDialog d(QStringLiteral("License"), text, QDialogButtonBox::Ok);
        // Scroll bar ranges depend on the layout at the real viewport size, so they are read only
        // after the window is exposed.
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // Wrapped to the area's width, scrolling vertically.
        QVERIFY(d.textView()->document()->size().width() <= d.textView()->viewport()->width());
        QVERIFY(d.textView()->horizontalScrollBar()->maximum() == 0);
        QVERIFY(d.textView()->verticalScrollBar()->maximum() > 0);
        QCOMPARE(d.size(), QSize(600, 440));
    }

    // -------------------------------------------------------------- spinner

    void spinnerDefaults()
    {
        // Equal minimum, maximum and current sizes mean that a layout cannot stretch the spinner.
        // The interval follows from the other defaults: 20 lines times pi/2 turns per second is
        // about 31.4 steps per second, and 1000 / 31.4 is 31.8, cut to 31 ms.
        QWidget parent;
        WaitingSpinnerWidget s(&parent, false, false);
        QCOMPARE(s.size(), QSize(14, 14));
        QCOMPARE(s.minimumSize(), QSize(14, 14));
        QCOMPARE(s.maximumSize(), QSize(14, 14));
        QCOMPARE(s.timerInterval(), 31);
        QCOMPARE(s.numberOfLines(), 20);
        QCOMPARE(s.color(), QColor(Qt::black));
        // The minimum trail opacity is a percentage, so pi here means an alpha of about 0.031. The
        // line colour test divides it by 100 for the same reason.
        QVERIFY(qFuzzyCompare(s.minimumTrailOpacity(), M_PI));
        QVERIFY(qFuzzyCompare(s.revolutionsPerSecond(), M_PI / 2));
        QVERIFY(s.isHidden());
        QVERIFY(!s.isSpinning());
    }

    // Steps are made by calling rotate() directly. No event loop runs between the checks, so the
    // spinner's own timer cannot add a step and the counter values are exact.
    void spinnerTurns()
    {
        QWidget parent;
        WaitingSpinnerWidget s(&parent);
        s.start();
        QVERIFY(s.isSpinning());
        QVERIFY(!s.isHidden());
        for (int i = 0; i < 7; ++i)
            s.rotate();
        QCOMPARE(s.currentCounter(), 7);
        // Started again while running: it keeps its bar.
        s.start();
        QCOMPARE(s.currentCounter(), 7);
        // 7 steps were made before and 13 more make 20, the default number of lines, so the
        // counter wraps to 0 instead of reaching 20.
        for (int i = 0; i < 13; ++i)
            s.rotate();
        QCOMPARE(s.currentCounter(), 0); // 20 ticks: back at bar 0
        // This extra step moves the counter to 1. Without it the counter would already be 0, and
        // the check after stop() would not show that stopping resets it.
        s.rotate();
        s.stop();
        QVERIFY(s.isHidden());
        QVERIFY(!s.isSpinning());
        QCOMPARE(s.currentCounter(), 0);
        s.start();
        QCOMPARE(s.currentCounter(), 0);
        // Stopping a stopped spinner only hides it.
        s.stop();
        s.stop();
        QVERIFY(s.isHidden());
    }

    // With both flags on, starting centres the spinner in its parent and disables the parent until
    // stop(). The centre of 100 by 60 is (50, 30), and half of the 14 wide spinner is 7, which
    // gives (43, 23). With both flags off, starting changes neither the position nor the parent.
    void spinnerParentFlags()
    {
        QWidget parent;
        parent.resize(100, 60);
        WaitingSpinnerWidget s(&parent, true, true);
        s.start();
        QVERIFY(!parent.isEnabled());
        QCOMPARE(s.pos(), QPoint(50 - 7, 30 - 7));
        s.stop();
        QVERIFY(parent.isEnabled());

        WaitingSpinnerWidget plain(&parent, false, false);
        plain.move(3, 4);
        plain.start();
        QVERIFY(parent.isEnabled());
        QCOMPARE(plain.pos(), QPoint(3, 4));
    }

    // Roundness is kept within 0 to 100. NaN needs its own row because every ordering comparison
    // with it is false, so the outcome of a clamp depends on how its comparisons are written. It
    // has to end up as 100 and not be stored.
    void spinnerRoundness_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("stored");
        QTest::newRow("150") << 150.0 << 100.0;
        QTest::newRow("-5") << -5.0 << 0.0;
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 100.0;
        QTest::newRow("42.5") << 42.5 << 42.5;
    }
    void spinnerRoundness()
    {
        QFETCH(double, value);
        QFETCH(double, stored);
        WaitingSpinnerWidget s;
        s.setRoundness(value);
        QCOMPARE(s.roundness(), stored);
    }

    void spinnerSetters()
    {
        WaitingSpinnerWidget s;
        // The side of the square is twice the sum of inner radius and line length: 2 * (10 + 20) =
        // 60. The line width has no part in it, so the size stays the same after setLineWidth.
        s.setInnerRadius(10);
        s.setLineLength(20);
        QCOMPARE(s.size(), QSize(60, 60));
        s.setLineWidth(4);
        QCOMPARE(s.size(), QSize(60, 60));
        s.start();
        // Puts the counter at 1, so that the reset by setNumberOfLines can be seen. Starting again
        // at 0 keeps the counter a valid index when the new number of lines is smaller.
        s.rotate();
        s.setNumberOfLines(10);
        QCOMPARE(s.currentCounter(), 0);
        QCOMPARE(s.timerInterval(), 63); // 1000 / 15.70796...
        // The interval is recomputed by both setters. 10 lines at pi/2 turns per second give 1000
        // / 15.7 = 63.7, cut to 63, and 10 lines at one turn per second give 1000 / 10 = 100.
        s.setRevolutionsPerSecond(1.0);
        QCOMPARE(s.timerInterval(), 100);
    }

    // The alpha falls in equal steps from 1.0 to the minimum of about 0.031, which it reaches at
    // distance 17. One step is 0.9686 / 17, or about 0.057, so distance 1 gives 0.943 and distance
    // 16 gives 0.088. At distance 19 the same slope would be below zero, and that row shows that
    // the minimum holds.
    void spinnerLineColour_data()
    {
        QTest::addColumn<int>("distance");
        QTest::addColumn<double>("alpha");
        QTest::newRow("bright bar") << 0 << 1.0;
        QTest::newRow("distance 1") << 1 << 1.0 - (1.0 - M_PI / 100) / 17;
        QTest::newRow("distance 16") << 16 << 1.0 - 16 * (1.0 - M_PI / 100) / 17;
        QTest::newRow("distance 17") << 17 << M_PI / 100;
        QTest::newRow("distance 19") << 19 << M_PI / 100;
    }
    void spinnerLineColour()
    {
        QFETCH(int, distance);
        QFETCH(double, alpha);
        const QColor c = WaitingSpinnerWidget::lineColour(distance, 20, 80.0, M_PI, QColor(Qt::black));
        // QColor keeps 16 bits per channel.
        QVERIFY2(std::abs(c.alphaF() - alpha) < 1e-4, qPrintable(QString::number(c.alphaF())));
        // Only the alpha may differ from the base colour, so the red, green and blue parts are
        // compared with the alpha byte masked away.
        QCOMPARE(c.rgb() & 0xFFFFFF, QRgb(0));
    }

    // The distance counts how far a bar lies behind the bright one, wrapping round the circle. Bar
    // 4 is 5 - 4 = 1 behind. Bar 6 is just ahead of bar 5, so 5 - 6 = -1 wraps to 19, the faintest
    // end of the trail.
    void spinnerLineDistance()
    {
        QCOMPARE(WaitingSpinnerWidget::lineDistance(5, 5, 20), 0);
        QCOMPARE(WaitingSpinnerWidget::lineDistance(4, 5, 20), 1);
        QCOMPARE(WaitingSpinnerWidget::lineDistance(6, 5, 20), 19);
    }

    // The spinner is never started here, so its counter is still 0 and the only bar is the bright
    // one. Roundness 0 gives the bar square corners, which keeps rounded edges away from the
    // sampled pixels.
    void spinnerOneLinePaintsFullColour()
    {
        WaitingSpinnerWidget s;
        s.setNumberOfLines(1);
        s.setLineLength(10);
        s.setLineWidth(4);
        s.setRoundness(0);
        s.setColor(Qt::red);
        QImage image(s.size(), QImage::Format_ARGB32);
        // A new QImage has undefined contents, so it is cleared before painting. Rendering with
        // DrawChildren alone leaves out the window background, which would otherwise make the
        // empty side opaque.
        image.fill(Qt::transparent);
        s.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // The single bar lies right of the centre, at full opacity.
        const QColor px = image.pixelColor(2 + 10 + 5, 12);
        QCOMPARE(px.red(), 255);
        QCOMPARE(px.alpha(), 255);
        // With the centre at (12, 12), x = 17 lies 5 to its right, on the bar, while x = 3 lies 9
        // to its left, where a spinner with one bar paints nothing.
        QCOMPARE(image.pixelColor(3, 12).alpha(), 0);
    }

    // ----------------------------------------------- configuration block dialog

    void configBlockDialogForm()
    {
        // Three ids give four entries, because the entry for id 0 always comes first in this form.
        // An entry's place in the list is not its product id, so the id is kept as item data:
        // entry 1 holds 27. The prototype id takes its name from a table of its own, at index 0.
        ConfigBlockDialog d({27, 28, ConfigBlock::PROTO_PRODUCT_ID});
        const DialogFields f = fields(d);
        QCOMPARE(d.objectName(), QStringLiteral("ConfigBlockDialog"));
        QCOMPARE(d.windowTitle(), QStringLiteral("Kelvane Config Block"));
        QCOMPARE(d.windowModality(), Qt::ApplicationModal);
        QCOMPARE(d.size(), QSize(414, 152));
        QCOMPARE(d.contextMenuPolicy(), Qt::NoContextMenu);
        // The V and the dot are fixed. D requires a digit from 1 to 9, 9 any digit, and X any
        // character, turned to upper case by the > before it. The two d positions may stay empty,
        // so both "V1.1A" and "V1.2#26" fit. The underscore is shown for an empty position.
        QCOMPARE(f.version->inputMask(), QStringLiteral("VD.9>Xdd;_"));
        QCOMPARE(f.serial->inputMask(), QStringLiteral("99999999;_"));
        // The cursor starts behind the fixed V, where the first digit belongs.
        QCOMPARE(f.version->cursorPosition(), 1);
        QCOMPARE(d.findChild<QLabel *>(QStringLiteral("label_4"))->text(), QStringLiteral("e.g. V1.1A or V1.2#26"));
        QCOMPARE(d.findChild<QLabel *>(QStringLiteral("label"))->text(), QStringLiteral("Module Type"));
        QCOMPARE(d.findChild<QLabel *>(QStringLiteral("label_2"))->text(), QStringLiteral("Version"));
        QCOMPARE(d.findChild<QLabel *>(QStringLiteral("label_3"))->text(), QStringLiteral("Serial"));
        QCOMPARE(d.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->standardButtons(),
                 QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

        QCOMPARE(f.type->count(), 4);
        QCOMPARE(f.type->itemText(0), ConfigBlock::productNameTable().at(0));
        QCOMPARE(f.type->itemData(0).toInt(), 0);
        QCOMPARE(f.type->itemText(1), ConfigBlock::productNameTable().at(27));
        QCOMPARE(f.type->itemData(1).toInt(), 27);
        QCOMPARE(f.type->itemData(2).toInt(), 28);
        QCOMPARE(f.type->itemText(3), ConfigBlock::protoProductNameTable().at(0));
        QCOMPARE(f.type->itemData(3).toInt(), int(ConfigBlock::PROTO_PRODUCT_ID));
    }

    // The mask and the validity check do separate work. "V1.15" passes the mask, since X accepts a
    // digit, and is refused only by the check. The expected version column records what the mask
    // let through, and the valid column what the check decided.
    void configBlockDialogValidity_data()
    {
        QTest::addColumn<int>("entry");
        QTest::addColumn<QString>("typedVersion");
        QTest::addColumn<QString>("typedSerial");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("version"); // as the field then reads

        QTest::newRow("V1.1A") << 1 << "11A" << "01234567" << true << "V1.1A";
        QTest::newRow("V1.2#26") << 1 << "12#26" << "01234567" << true << "V1.2#26";
        QTest::newRow("lower-case letter becomes upper case") << 1 << "11b" << "01234567" << true << "V1.1B";
        QTest::newRow("digit as assembly refused") << 1 << "115" << "01234567" << false << "V1.15";
        QTest::newRow("first entry refused") << 0 << "11A" << "01234567" << false << "V1.1A";
        // D does not accept 0, so the mask moves the 0 on to the next position that does, the one
        // after the dot. The 1 then lands in the X position and the A fits nowhere. text() leaves
        // out the empty major position, which gives "V.01".
        QTest::newRow("major 0 not taken by the mask") << 1 << "01A" << "01234567" << false << "V.01";
        QTest::newRow("version incomplete") << 1 << "1" << "01234567" << false << "V1.";
        QTest::newRow("serial incomplete") << 1 << "11A" << "0123456" << false << "V1.1A";
        // One OUI covers 2^24 = 16777216 serial numbers, so this is the first number of the second
        // block. The row below is 2 * 2^24, the first number after both blocks, and is refused
        // although it has eight digits.
        QTest::newRow("serial of the second OUI") << 1 << "11A" << "16777216" << true << "V1.1A";
        QTest::newRow("serial beyond the known OUIs") << 1 << "11A" << "33554432" << false << "V1.1A";
        QTest::newRow("serial far beyond") << 1 << "11A" << "99999999" << false << "V1.1A";
    }
    void configBlockDialogValidity()
    {
        QFETCH(int, entry);
        QFETCH(QString, typedVersion);
        QFETCH(QString, typedSerial);
        QFETCH(bool, valid);
        QFETCH(QString, version);

        ConfigBlockDialog d({27, 28});
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        const DialogFields f = fields(d);
        f.type->setCurrentIndex(entry);
        typeInto(f.version, typedVersion);
        typeInto(f.serial, typedSerial);
        QCOMPARE(f.version->text(), version);
        // The product id comes from the item data and not from the entry's index, and the serial
        // field goes before the version field in this call.
        QCOMPARE(d.isInputValid(f.type->currentData().toInt(), f.serial, f.version), valid);

        // accept() on invalid input opens a message box that blocks until it is answered, so the
        // answer is set up first. The dialog under test is excluded so that it is not taken for
        // that message box.
        ModalAnswer answers(ModalAnswer::click(QMessageBox::Close));
        answers.ignore(&d);
        d.accept();
        if (valid) {
            QCOMPARE(d.result(), int(QDialog::Accepted));
            // The block is created only by a successful accept() and stays null when the input is
            // refused, so a caller can test the pointer.
            QVERIFY(d.configBlock);
            QCOMPARE(int(d.configBlock->getProductId()), f.type->currentData().toInt());
            QCOMPARE(d.configBlock->getProductVersion(), version);
            QCOMPARE(d.configBlock->getSerialNumber(), typedSerial);
            QVERIFY(d.configBlock->needsWrite());
            // The block belongs to whoever ran the dialog, so the test deletes it. The dialog must
            // not delete it as well.
            delete d.configBlock;
        } else {
            QCOMPARE(answers.count(), 1);
            QCOMPARE(answers.seen()[0].title, QStringLiteral("Config Block information not valid"));
            QCOMPARE(answers.seen()[0].text, QStringLiteral("Please enter valid and complete Config Block data."));
            QCOMPARE(answers.seen()[0].icon, QMessageBox::Critical);
            QVERIFY(!d.configBlock);
            QVERIFY(d.isVisible()); // stays open with its entries
            QCOMPARE(f.version->text(), version);
        }
    }

    // Counting from 0, digits 0 to 3 are the product id, 4 the major and 5 the minor version, 7
    // the assembly as a number from A = 0, and 8 to 15 the serial. "0027120101234567" thus reads
    // as 0027, 1, 2, a skipped 0, 1 for B, and 01234567.
    void decodeScan_data()
    {
        QTest::addColumn<QString>("digits");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<int>("productId");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("serial");

        QTest::newRow("product 27, V1.2B") << "0027120101234567" << true << 27 << "V1.2B" << "01234567";
        QTest::newRow("assembly 0 is A, 9 is J")
            << "0028310900000001" << true << 28 << "V3.1J" << "00000001";
        QTest::newRow("digit 6 is not read") << "0027129001234567" << true << 27 << "V1.2A" << "01234567";
        QTest::newRow("more than 16: the rest is ignored")
            << "002712010123456789" << true << 27 << "V1.2B" << "01234567";
        QTest::newRow("15 digits") << "002712010123456" << false << 0 << "" << "";
        QTest::newRow("nothing") << "" << false << 0 << "" << "";
    }
    void decodeScan()
    {
        QFETCH(QString, digits);
        QFETCH(bool, complete);
        // The leading :: is required, because inside this class the plain name means the test slot
        // and not the function under test.
        const ScanDecoding d = ::decodeScan(digits);
        QCOMPARE(d.complete, complete);
        // For an incomplete scan only the flag counts. The other members are not compared, so
        // callers have to look at complete first.
        if (!complete)
            return;
        QFETCH(int, productId);
        QFETCH(QString, version);
        QFETCH(QString, serial);
        QCOMPARE(d.productId, productId);
        QCOMPARE(d.version, version);
        QCOMPARE(d.serial, serial);
    }

    // The scanner types 16 digits and Return into the module-type box.
    void scannerSequences_data()
    {
        QTest::addColumn<QStringList>("scans"); // "\n" is Return
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("productId");
        QTest::addColumn<QString>("version"); // empty: unchanged
        QTest::addColumn<QString>("serial");
        QTest::addColumn<int>("errorBoxes");

        QTest::newRow("good scan accepts the dialog")
            << QStringList{"0028120101234567\n"} << true << 28 << "V1.2B" << "01234567" << 0;
        // A misread leaves nothing behind: the rescan stands alone.
        QTest::newRow("short, then good")
            << QStringList{"00271201012\n", "0028120101234567\n"} << true << 28 << "V1.2B" << "01234567" << 0;
        // Removing everything that is not a digit from this string leaves 0028120101234567, the
        // same code as in the first row.
        QTest::newRow("noise keys between the digits")
            << QStringList{"00a2812x01-01234.567\n"} << true << 28 << "V1.2B" << "01234567" << 0;
        // A product id of 0 in this table means that no scan was taken over, so the version and
        // serial fields must read as they did before.
        QTest::newRow("a product id this module does not list")
            << QStringList{"0099120101234567\n"} << false << 0 << "" << "" << 1;
        QTest::newRow("unknown id, then good")
            << QStringList{"0099120101234567\n", "0027110201234567\n"} << true << 27 << "V1.1C" << "01234567" << 1;
        // The code itself is well formed, so the fields are filled with it. The refusal comes
        // afterwards from the validity check, because 99999999 lies beyond the accepted serials,
        // and the dialog stays open showing the scanned values.
        QTest::newRow("good code with an invalid serial: the dialog refuses")
            << QStringList{"0027120199999999\n"} << false << 27 << "V1.2B" << "99999999" << 1;
    }
    void scannerSequences()
    {
        QFETCH(QStringList, scans);
        QFETCH(bool, accepted);
        QFETCH(int, productId);
        QFETCH(QString, version);
        QFETCH(QString, serial);
        QFETCH(int, errorBoxes);

        ConfigBlockDialog d({27, 28});
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        const DialogFields f = fields(d);
        // The scan is recognised from the keys that reach the module-type box, so that box gets
        // the focus before the first key.
        f.type->setFocus();
        const QString versionBefore = f.version->text();
        const QString serialBefore = f.serial->text();
        // One close answer is queued for each error box the row expects. Each box blocks until it
        // is closed, so the queue must exist before the first key is sent.
        QList<ModalAnswer::Action> closeBoxes;
        for (int i = 0; i < errorBoxes; ++i)
            closeBoxes << ModalAnswer::click(QMessageBox::Close);
        ModalAnswer answers(closeBoxes);
        answers.ignore(&d);
        QSignalSpy done(&d, &QDialog::finished);
        for (const QString &s : scans)
            scan(f.type, s);
        // Waits for the expected boxes before the record is read. The size check further down then
        // catches a box too many.
        QVERIFY(answers.waitForCount(errorBoxes));
        const QList<ModalAnswer::Seen> seen = answers.seen();
        for (const ModalAnswer::Seen &box : seen)
            QCOMPARE(box.title, QStringLiteral("Config Block information not valid"));
        QCOMPARE(seen.size(), errorBoxes);
        // The text is compared only when the unknown id was the last word. The row that recovers
        // with a good scan has a nonzero id and is checked by title alone, and the invalid serial
        // brings up a different text.
        if (errorBoxes && productId == 0)
            QCOMPARE(seen[0].text,
                     QStringLiteral("This product ID is not valid for the module Kelvane Flashcraft is running on."));

        // A refused scan must not finish the dialog at all, so zero signals are expected there and
        // not one with a rejected result.
        QCOMPARE(done.count(), accepted ? 1 : 0);
        QCOMPARE(d.result(), accepted ? int(QDialog::Accepted) : 0);
        if (productId) {
            QCOMPARE(f.type->currentData().toInt(), productId);
            QCOMPARE(f.version->text(), version);
            QCOMPARE(f.serial->text(), serial);
        } else {
            QCOMPARE(f.version->text(), versionBefore);
            QCOMPARE(f.serial->text(), serialBefore);
        }
        if (accepted) {
            QVERIFY(d.configBlock);
            QCOMPARE(int(d.configBlock->getProductId()), productId);
            QCOMPARE(d.configBlock->getSerialNumber(), serial);
            delete d.configBlock;
        }
    }

    // A short scan's Return does not reach the dialog.
    void shortScanReturnIsSwallowed()
    {
        ConfigBlockDialog d({27});
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        const DialogFields f = fields(d);
        // The filter is called directly with hand-made events, because its return value is the
        // subject: true means the event stops there, false that it travels on to the box. The
        // digit goes first, so that the Return ends a scan of one digit, far short of 16.
        QKeyEvent digit(QEvent::KeyPress, Qt::Key_5, Qt::NoModifier, QStringLiteral("5"));
        QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier, QStringLiteral("\r"));
        QVERIFY(!d.eventFilter(f.type, &digit)); // digits reach the box too
        QVERIFY(!d.eventFilter(f.type, &enter)); // the keypad's Enter is not Return
        QVERIFY(d.eventFilter(f.type, &ret));
        QVERIFY(d.isVisible());
    }

    // ------------------------------------------------------------ filters

    void longPressRule_data()
    {
        QTest::addColumn<int>("ms");
        QTest::addColumn<int>("dx");
        QTest::addColumn<int>("dy");
        QTest::addColumn<bool>("longPress");
        // A press has to last longer than 250 ms, and the sideways and downward offsets count
        // together: 20 + 5 = 25 is still accepted, 20 + 6 = 26 is not. Signs are dropped, so -20
        // and -5 also make 25.
        QTest::newRow("251 ms, 20 right 5 down") << 251 << 20 << 5 << true;
        QTest::newRow("250 ms is not enough") << 250 << 0 << 0 << false;
        QTest::newRow("20 right 6 down is too far") << 400 << 20 << 6 << false;
        QTest::newRow("left and up count alike") << 400 << -20 << -5 << true;
        QTest::newRow("short click") << 50 << 0 << 0 << false;
    }
    void longPressRule()
    {
        QFETCH(int, ms);
        QFETCH(int, dx);
        QFETCH(int, dy);
        QFETCH(bool, longPress);
        QCOMPARE(LongPressHandler::isLongPress(ms, dx, dy), longPress);
    }

    // Only the press of the right button is swallowed. Its release and double click pass through,
    // as does the left button, so a change that filters by button alone would fail here.
    void rightButtonFilter_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("consumed");
        QTest::newRow("right press") << int(QEvent::MouseButtonPress) << int(Qt::RightButton) << true;
        QTest::newRow("right release") << int(QEvent::MouseButtonRelease) << int(Qt::RightButton) << false;
        QTest::newRow("right double click") << int(QEvent::MouseButtonDblClick) << int(Qt::RightButton) << false;
        QTest::newRow("left press") << int(QEvent::MouseButtonPress) << int(Qt::LeftButton) << false;
    }
    void rightButtonFilter()
    {
        QFETCH(int, type);
        QFETCH(int, button);
        QFETCH(bool, consumed);
        RightButtonFilter filter;
        QMouseEvent e(QEvent::Type(type), QPointF(1, 1), Qt::MouseButton(button), Qt::MouseButton(button),
                      Qt::NoModifier);
        // A bare QObject is enough as the target, since the rows vary only the event's type and
        // button.
        QObject target;
        QCOMPARE(filter.eventFilter(&target, &e), consumed);
    }

    // -------------------------------------------------------- plain decisions

    void switches_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("autoinstall");
        QTest::addColumn<bool>("fullscreen");
        // A switch counts only when an argument equals it exactly, in letter case and number of
        // hyphens and without a value. Order, repetition and unknown arguments such as "x" make no
        // difference.
        QTest::newRow("none") << QStringList{} << false << false;
        QTest::newRow("both") << QStringList{"-autoinstall", "-fullscreen"} << true << true;
        QTest::newRow("other order, repeated")
            << QStringList{"-fullscreen", "x", "-autoinstall", "-fullscreen"} << true << true;
        QTest::newRow("two hyphens") << QStringList{"--autoinstall", "--fullscreen"} << false << false;
        QTest::newRow("letter case") << QStringList{"-AutoInstall", "-FULLSCREEN"} << false << false;
        QTest::newRow("with a value") << QStringList{"-autoinstall=1", "-fullscreen=yes"} << false << false;
        QTest::newRow("fullscreen only") << QStringList{"-fullscreen"} << false << true;
    }
    void switches()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, autoinstall);
        QFETCH(bool, fullscreen);
        const StartupSwitches s = parseStartupSwitches(args);
        QCOMPARE(s.autoinstall, autoinstall);
        QCOMPARE(s.fullscreen, fullscreen);
    }

    void exitCodes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("command");
        // Only 1 asks for a reboot. The rows for 0 and -1 show that other codes, negative ones
        // included, end in a power off.
        QTest::newRow("1 reboots") << 1 << ZARN_RB_AUTOBOOT;
        QTest::newRow("2 powers off") << 2 << ZARN_RB_POWER_OFF;
        QTest::newRow("0 powers off") << 0 << ZARN_RB_POWER_OFF;
        QTest::newRow("-1 powers off") << -1 << ZARN_RB_POWER_OFF;
    }
    void exitCodes()
    {
        QFETCH(int, code);
        QFETCH(int, command);
        QCOMPARE(shutdownCommandForExitCode(code), command);
    }

    void statusTransitions_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("active");
        QTest::addColumn<int>("next");
        const int all[] = {STATUS_IDLE, STATUS_SCANNING, STATUS_INSTALLING, STATUS_INSTALLED, STATUS_ABORTED,
                           STATUS_FAILED};
        // Builds two rows per status from the rule itself. A starting task moves every status but
        // STATUS_INSTALLING to STATUS_SCANNING, and an ending task turns only STATUS_SCANNING into
        // STATUS_IDLE. STATUS_FAILED therefore becomes scanning and then idle, and the failure is
        // no longer shown after a task has run.
        for (int s : all) {
            QTest::addRow("%s, task starts", qPrintable(installerStatusText(s)))
                << s << true << int(s == STATUS_INSTALLING ? STATUS_INSTALLING : STATUS_SCANNING);
            QTest::addRow("%s, task ends", qPrintable(installerStatusText(s)))
                << s << false << (s == STATUS_SCANNING ? int(STATUS_IDLE) : s);
        }
    }
    void statusTransitions()
    {
        QFETCH(int, status);
        QFETCH(bool, active);
        QFETCH(int, next);
        QCOMPARE(nextStatusForBackgroundTask(status, active), next);
    }

    void infoLine_data()
    {
        QTest::addColumn<QVariantMap>("image");
        QTest::addColumn<QString>("line");
        // Builds an image description. A null string leaves the key out altogether, while an empty
        // string stores the key with an empty value. The rows "neither" and "empty version" rely
        // on this difference and expect the same line from both.
        auto image = [](bool supported, bool format, const QString &version, const QString &date) {
            QVariantMap m;
            m.insert(ImageKey::SupportedImage, supported);
            m.insert(ImageKey::SupportedConfigFormat, format);
            if (!version.isNull())
                m.insert(ImageKey::Version, version);
            if (!date.isNull())
                m.insert(ImageKey::ReleaseDate, date);
            return m;
        };
        const QString incompatible = QStringLiteral(" [image not compatible with this module] ");
        const QString update = QStringLiteral(" [Update Flashcraft to a newer version before installing this image] ");
        // The ending depends on the date: with one the line closes with the date in brackets and a
        // newline, without one it ends in a space after the version.
        QTest::newRow("version and date") << image(true, true, "2.1", "2024-03-01") << "2.1 (2024-03-01)\n";
        QTest::newRow("neither") << image(true, true, QString(), QString()) << "Unknown version ";
        QTest::newRow("empty version") << image(true, true, "", "") << "Unknown version ";
        QTest::newRow("unsupported") << image(false, true, "3", QString()) << incompatible + "3 ";
        QTest::newRow("format too new") << image(true, false, "3", "x") << update + "3 (x)\n";
        // Incompatibility outranks the format note, since updating the program would not make the
        // image fit the module.
        QTest::newRow("both: only the first note") << image(false, false, "3", QString()) << incompatible + "3 ";
    }
    void infoLine()
    {
        QFETCH(QVariantMap, image);
        QFETCH(QString, line);
        QCOMPARE(imageInfoLine(image), line);
    }

    void space_data()
    {
        QTest::addColumn<int>("requiredMb");
        QTest::addColumn<int>("flashMb");
        QTest::addColumn<bool>("current");
        QTest::addColumn<bool>("massStorage");
        QTest::addColumn<QString>("required");
        QTest::addColumn<QString>("available");
        QTest::addColumn<bool>("doesNotFit");
        QTest::addColumn<bool>("install");
        // Installing needs a current item, mass storage switched off and an image no larger than
        // the flash, where equal sizes still fit.
        QTest::newRow("fits") << 1000 << 1800 << true << false << "1000 MB" << "1800 MB" << false << true;
        QTest::newRow("exactly fits") << 1800 << 1800 << true << false << "1800 MB" << "1800 MB" << false << true;
        QTest::newRow("does not fit") << 2000 << 1800 << true << false << "2000 MB" << "1800 MB" << true << false;
        // A required size of 0 means unknown and is no obstacle: it is shown as "Unknown", is not
        // marked as too large and leaves installing enabled.
        QTest::newRow("unknown size") << 0 << 1800 << true << false << "Unknown" << "1800 MB" << false << true;
        QTest::newRow("no current item") << 0 << 1800 << false << false << "Unknown" << "1800 MB" << false << false;
        // The image fits here, so the "does not fit" mark stays off although installing is
        // disabled. The two results have to be kept apart.
        QTest::newRow("mass storage on") << 1000 << 1800 << true << true << "1000 MB" << "1800 MB" << false << false;
    }
    void space()
    {
        QFETCH(int, requiredMb);
        QFETCH(int, flashMb);
        QFETCH(bool, current);
        QFETCH(bool, massStorage);
        const SpaceInfo s = spaceInfo(requiredMb, flashMb, current, massStorage);
        // QTEST compares with the column of the given name in the current row, which is why these
        // four columns are not fetched above.
        QTEST(s.requiredText, "required");
        QTEST(s.availableText, "available");
        QTEST(s.doesNotFit, "doesNotFit");
        QTEST(s.installEnabled, "install");
    }

    void toolTipEscapes()
    {
        // Each of the four texts may carry markup of its own, and the angle brackets and
        // ampersands in them must be escaped. The nobr and br tags are added by the function and
        // stay real markup. Single quotes and the space after "1.0" come through unchanged.
        const QString tip = imageToolTip(QStringLiteral("<img src=x>Evil & Co"), QStringLiteral("1.0 "),
                                         QStringLiteral("<a href='http://x'>click</a>"), QStringLiteral("http://h/<b>"));
        QCOMPARE(tip, QStringLiteral("<nobr>&lt;img src=x&gt;Evil &amp; Co</nobr><br>1.0 <br>"
                                     "&lt;a href='http://x'&gt;click&lt;/a&gt;<br>http://h/&lt;b&gt;"));
        // Rendered, the markup is text.
        QTextDocument doc;
        // Parsing the tip as rich text shows the effect for the reader: the img tag turns up as
        // visible characters and not as an image.
        doc.setHtml(tip);
        QVERIFY(doc.toPlainText().contains(QStringLiteral("<img src=x>Evil & Co")));
    }
};

// Both classes with Q_OBJECT are defined in this source file and not in a header, so their
// generated meta-object code is included below, where the full definitions are known.
ZARN_WIDGET_TEST_MAIN(TestWindowParts)
#include "tst_windowparts.moc"
