// The image list of the real main window, filled from the real catalogue:
// order, texts, roles, flags, icons, tooltips, the selected entry's size,
// the space labels and the Install action, and a long press on an entry
// delivered as real input through the window.
#include "imagelisttexts.h"
#include "imagemapkeys.h"
#include "installerstatus.h"
#include "longpresshandler.h"
#include "picturefixtures.h"
#include "picturereader.h"
#include "qlistimagewidgetitem.h"
#include "rightbuttonfilter.h"
#include "twoiconsdelegate.h"
#include "waitingspinnerwidget.h"
#include "screenshot.h"
#include "windowtest.h"

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QTextDocument>
#include <QtMath>

#include <memory>

using namespace zarn::test;

namespace {

// The square has one flat colour, so a single pixel read back after decoding and scaling is enough
// to recognise it: the tests look at (5, 5) or (16, 16) and need no reference picture.
QByteArray pngIcon(const QColor &colour, int size = 48)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(colour);
    return pngBytes(image);
}

// One catalogue entry in short form. The tests fill it by position in braces, so the order of the
// fields is part of its use: a field put in the middle would shift the values behind it in each
// list below.
struct ImageSpec {
    QString name;
    int feedIndex = 0;
    // Place within its feed. The feed index counts first, so feed 0 with index 2 comes before feed
    // 1 with index 0.
    int index = 0;
    int source = SOURCE_NETWORK;
    bool supportedProduct = true;
    // The tests have 1 as a format the list accepts, and 9 as one that makes it ask for a newer
    // installer.
    int configFormat = 1;
    QString version;
    QString releaseDate;
    QString description;
    // In MB, as the space labels show it; 0 stands for unknown.
    int nominalSize = 0;
    // Encoded picture bytes, not a decoded image; imageMap decodes them. When empty, the map gets
    // no icon key at all.
    QByteArray icon;
};

// Turns a spec into the map form the catalogue takes. It puts in no Uri: the tests read one back
// from the list, which has to be worked out from the source, the folder name and the base URL.
QVariantMap imageMap(const ImageSpec &s)
{
    QVariantMap m;
    m.insert(ImageKey::Name, s.name);
    m.insert(ImageKey::FeedIndex, s.feedIndex);
    m.insert(ImageKey::Index, s.index);
    m.insert(ImageKey::Source, s.source);
    // The first id is the one the list treats as fitting the simulated module; the other makes the
    // entry incompatible and not selectable.
    m.insert(ImageKey::SupportedProductIds, QStringList{s.supportedProduct ? QStringLiteral("0027") : QStringLiteral("0099")});
    m.insert(ImageKey::ConfigFormat, s.configFormat);
    // The test is for null, not for empty: a field left at its default leaves the key out, while
    // an empty text that is not null is still inserted. The release date below follows the same
    // rule.
    if (!s.version.isNull())
        m.insert(ImageKey::Version, s.version);
    if (!s.releaseDate.isNull())
        m.insert(ImageKey::ReleaseDate, s.releaseDate);
    m.insert(ImageKey::Description, s.description);
    // An unknown size is a missing key, not a zero in the map.
    if (s.nominalSize)
        m.insert(ImageKey::NominalSize, s.nominalSize);
    // As a source delivers it: decoded once, at the list's icon size.
    if (!s.icon.isEmpty())
        m.insert(ImageKey::IconImage, picture::fromData(s.icon, picture::Icon, picture::IconSize, s.name));
    // Lower case with the spaces taken out, so "Big Image" would give "bigimage". The base URL
    // ends in the same word, which lets a test predict both kinds of address from the name.
    m.insert(ImageKey::FolderName, s.name.toLower().remove(QLatin1Char(' ')));
    m.insert(ImageKey::BaseUrl, QStringLiteral("http://images.test/") + s.name.toLower().remove(QLatin1Char(' ')));
    return m;
}

// QIcon has no comparison of its own, so icons are compared as pixels. The fixed format matters
// because QImage also compares unequal when only the formats differ, and the format of a pixmap's
// image can vary.
QImage iconImage(const QVariant &v, int size = 16)
{
    return v.value<QIcon>().pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// Each test function, and each row of a data-driven one, gets its own simulated module and window
// from init and loses them in cleanup, so no catalogue, selection or status carries over from one
// to the next.
class TestMainWindowList : public QObject
{
    Q_OBJECT

    std::unique_ptr<SimulatedModule> module;
    // Declared after the module it is built on: members are destroyed in reverse order, so the
    // window goes first here too, as it does in cleanup.
    std::unique_ptr<MainWindow> w;
    // Belongs to the window and is looked up anew in init; it must not be used once cleanup has
    // destroyed the window.
    QListWidget *list = nullptr;

    // Hands all the specs over in one call, so the list is updated for the whole set. It adds to
    // what the catalogue holds and replaces nothing: in spaceLabels a second call puts "Small" at
    // row 1, behind "Alpha".
    void add(const QList<ImageSpec> &specs)
    {
        QListVariantMap images;
        for (const ImageSpec &s : specs)
            images << imageMap(s);
        Access::imageList(*w)->addImages(images);
    }
    QString label(const char *name) { return labelText(*w, name); }
    QAction *installAction() { return action(*w, "actionInstall"); }

private slots:
    void init()
    {
        Sandbox::instance().reset();
        ModuleSpec spec;
        // 1800 MB in bytes: 1800 * 1048576 = 1887436800. The sizes in spaceLabels are chosen
        // around it, 1000 below and 2000 above. The cast keeps the shift out of int, which would
        // overflow from 2048 MB on.
        spec.reportedStorageBytes = quint64(1800) << 20;
        module = std::make_unique<SimulatedModule>(spec);
        w = makeWindow(*module);
        QVERIFY(w->initialize());
        list = child<QListWidget>(*w, "list");
    }
    // The window was built on the module, so it has to go while the module still exists.
    void cleanup()
    {
        w.reset();
        module.reset();
    }

    void fillsFromTheCatalogue()
    {
        // Given out of order on purpose. Sorted by feed index, then index, the pairs (0,1), (0,2),
        // (1,0), (2,0), (2,1), (3,0) put Alpha and Beta before Gamma. Between them the entries
        // cover a wrong product, a format too new, a missing version, bytes that are no picture
        // and a source without an icon.
        add({{"Gamma", 1, 0, SOURCE_INTERNET, true, 9, "3.0", "", "third", 0, {}},
             {"Alpha", 0, 1, SOURCE_USB, true, 1, "2.1", "2024-03-01", "first <b>bold</b>", 1000, pngIcon(Qt::red)},
             {"Beta", 0, 2, SOURCE_NETWORK, false, 1, "", "", "second", 500, {}},
             {"Delta", 2, 0, SOURCE_SDCARD, true, 1, "", "", "fourth", 0, {}},
             {"Epsilon", 2, 1, SOURCE_RNDIS, true, 1, "1", "", "fifth", 0, QByteArray("not a picture")},
             {"Zeta", 3, 0, 7, true, 1, "1", "", "sixth", 0, {}}});

        QStringList names;
        for (int i = 0; i < list->count(); ++i)
            names << list->item(i)->text();
        QCOMPARE(names, QStringList({"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"}));
        for (int i = 0; i < list->count(); ++i)
            QVERIFY(dynamic_cast<QListImageWidgetItem *>(list->item(i)));

        // In list order, not in the order added above. A release date follows the version in
        // brackets and ends the text with a line break; without one it ends with a space. A reason
        // for refusing the entry comes before the version, as for Beta and Gamma.
        const QStringList infos = {"2.1 (2024-03-01)\n", " [image not compatible with this module] Unknown version ",
                                   " [Update Flashcraft to a newer version before installing this image] 3.0 ",
                                   "Unknown version ", "1 ", "1 "};
        // Only the two entries with a reason in their text, Beta and Gamma, are refused. An
        // unknown version alone does not stop Delta from being chosen.
        const QList<bool> selectable = {true, false, false, true, true, true};
        // Network and RNDIS share one icon. Source 7 has none, and then the role must be unset
        // rather than hold an empty icon.
        const QStringList sourceIcons = {":/icons/flashdisk_logo.png", ":/icons/download.png",
                                         ":/icons/download_cloud.png", ":/icons/sd_memory.png",
                                         ":/icons/download.png", ""};
        QImage white(32, 32, QImage::Format_ARGB32);
        white.fill(Qt::white);
        for (int i = 0; i < list->count(); ++i) {
            QListWidgetItem *item = list->item(i);
            const QVariantMap map = item->data(Qt::UserRole).toMap();
            // Each item carries its whole catalogue map, and row i matches catalogue entry i: the
            // catalogue itself is sorted, not just the view of it.
            QCOMPARE(map, Access::imageList(*w)->images.at(i));
            QCOMPARE(item->data(ImageNameRole).toString(), item->text());
            QCOMPARE(item->data(ImageInfoRole).toString(), infos.at(i));
            QCOMPARE(item->data(ImageDescriptionRole).toString(), map.value(ImageKey::Description).toString());
            QCOMPARE(item->data(ImageUriRole).toString(), map.value(ImageKey::Uri).toString());
            // Compared as a whole, so the flags a list item has by default, such as being
            // draggable or checkable by the user, would fail here.
            QCOMPARE(item->flags(), selectable.at(i) ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags);
            const QVariant sourceIcon = item->data(ImageSourceIconRole);
            if (sourceIcons.at(i).isEmpty())
                QVERIFY(!sourceIcon.isValid());
            else
                QCOMPARE(iconImage(sourceIcon), iconImage(QIcon(sourceIcons.at(i))));
            const QVariant decoration = item->data(Qt::DecorationRole);
            // The role holds two types: a QIcon for a decoded picture, a QPixmap for the
            // placeholder. Reading it as the wrong one would give an empty picture, hence the two
            // branches.
            if (i == 0) {
                QCOMPARE(decoration.value<QIcon>().pixmap(32).toImage().pixelColor(5, 5), QColor(Qt::red));
            } else {
                // Missing or undecodable icons: the white placeholder.
                QCOMPARE(decoration.value<QPixmap>().toImage().convertToFormat(QImage::Format_ARGB32), white);
            }
        }
        // A local source gives its scheme and the folder name, a network source the base URL as it
        // is.
        QCOMPARE(list->item(0)->data(ImageUriRole).toString(), QStringLiteral("usb:/alpha"));
        QCOMPARE(list->item(3)->data(ImageUriRole).toString(), QStringLiteral("sdcard:/delta"));
        QCOMPARE(list->item(1)->data(ImageUriRole).toString(), QStringLiteral("http://images.test/beta"));

        // Catalogue filled, nothing loading: the indicator is off.
        QVERIFY(!w->findChild<WaitingSpinnerWidget *>(QStringLiteral("waitingSpinner"))->isSpinning());
        QCOMPARE(label("labelBackgroundTask"), QString());

        QCOMPARE(w->findItemByName(QStringLiteral("Delta")), list->item(3));
        QCOMPARE(w->findItemByName(QStringLiteral("Nope")), nullptr);
        QVERIFY(w->checkedItems().isEmpty());
        // Checked in the order 4, then 1, yet expected back in row order. A partial check counts
        // as well, and so does an entry that cannot be selected, as Beta at row 1.
        list->item(4)->setData(Qt::CheckStateRole, Qt::Checked);
        list->item(1)->setData(Qt::CheckStateRole, Qt::PartiallyChecked);
        QCOMPARE(w->checkedItems(), QList<QListWidgetItem *>({list->item(1), list->item(4)}));
    }

    // The list shows the picture its source decoded, never decodes one
    // itself: bytes in the map (what a description could carry) give the
    // placeholder, and so does an icon its source refused (one that claimed
    // 12000 x 12000 pixels). Rebuilt after a change of the catalogue, it
    // shows the same pictures again.
    void iconsComeDecodedFromTheSource()
    {
        QVariantMap raw = imageMap({"Raw", 0, 0, SOURCE_NETWORK, true, 1, "1", "", "", 0, {}});
        // Overwrites the icon key with encoded bytes, which imageMap itself never does. The bytes
        // are a valid red picture, so a list that decoded them would show red instead of white.
        raw.insert(ImageKey::IconImage, pngIcon(Qt::red));
        QVariantMap refused = imageMap({"Refused", 0, 1, SOURCE_NETWORK, true, 1, "1", "", "", 0, claimingPng(12000, 12000)});
        // A refused picture leaves the key present with a null image, which is another case than
        // no key. Without this check the next line would also pass for a missing key.
        QVERIFY(refused.contains(ImageKey::IconImage));
        QVERIFY(refused.value(ImageKey::IconImage).value<QImage>().isNull());
        // Twice the width of the 32 pixels shown, so this entry also covers scaling down.
        const QVariantMap fine = imageMap({"Fine", 0, 2, SOURCE_NETWORK, true, 1, "1", "", "", 0, pngIcon(Qt::blue, 64)});
        Access::imageList(*w)->addImages({raw, refused, fine});

        QImage white(32, 32, QImage::Format_ARGB32);
        white.fill(Qt::white);
        // The first round checks the list as first filled, the second the list rebuilt at the end
        // of the first.
        for (int round = 0; round < 2; ++round) {
            QCOMPARE(list->count(), 3);
            for (int i = 0; i < 2; ++i) {
                const QVariant decoration = list->item(i)->data(Qt::DecorationRole);
                QCOMPARE(decoration.value<QPixmap>().toImage().convertToFormat(QImage::Format_ARGB32), white);
            }
            const QImage shown = list->item(2)->data(Qt::DecorationRole).value<QIcon>().pixmap(32).toImage();
            QCOMPARE(shown.size(), QSize(32, 32));
            QCOMPARE(shown.pixelColor(16, 16), QColor(Qt::blue));
            // Another change of the catalogue rebuilds the list.
            Access::imageList(*w)->addImages({imageMap({"Other", 1, 0, SOURCE_NETWORK, true, 1, "1", "", "", 0, {}})});
            // All entries here, "Other" included, have this source, so the catalogue is emptied.
            // Without it the next round would find 3 + 1 + 3 = 7 entries instead of 3.
            Access::imageList(*w)->removeImagesBySource(SOURCE_NETWORK);
            Access::imageList(*w)->addImages({raw, refused, fine});
        }
    }

    // Names and descriptions come from servers: shown as text, never as markup.
    void tooltipsAreEscaped()
    {
        // The name, version and description each carry characters that mean something in HTML, so
        // each has to be escaped for itself.
        add({{"<img src='http://evil/x'> Trap & Co", 0, 0, SOURCE_NETWORK, true, 1, "1<2", "", "<a href='x'>y</a>",
              0, {}}});
        const QString tip = list->item(0)->toolTip();
        // The tooltip's own tags stay real while the name inside them is escaped, once: a second
        // pass would turn &lt; into &amp;lt;. Single quotes stay as they are.
        QVERIFY(tip.startsWith(QStringLiteral("<nobr>&lt;img src='http://evil/x'&gt; Trap &amp; Co</nobr><br>")));
        QVERIFY(!tip.contains(QStringLiteral("<img")));
        QVERIFY(!tip.contains(QStringLiteral("<a ")));
        // The other half of the check: rendered as rich text, the tooltip must give the server's
        // texts back unchanged, so that escaping neither loses nor doubles anything.
        QTextDocument doc;
        doc.setHtml(tip);
        const QString shown = doc.toPlainText();
        QVERIFY2(shown.contains(QStringLiteral("<img src='http://evil/x'> Trap & Co")), qPrintable(shown));
        QVERIFY(shown.contains(QStringLiteral("1<2")));
        QVERIFY(shown.contains(QStringLiteral("<a href='x'>y</a>")));
        QVERIFY(shown.contains(QStringLiteral("http://images.test/")));
    }

    void emptyCatalogueWaits()
    {
        // Nothing was added, so no change of the catalogue triggers the update; it is called by
        // hand.
        w->imageListUpdated();
        QCOMPARE(list->count(), 0);
        QCOMPARE(label("labelBackgroundTask"), QStringLiteral("Waiting for external media or network..."));
        QVERIFY(w->findChild<WaitingSpinnerWidget *>(QStringLiteral("waitingSpinner"))->isSpinning());
        QCOMPARE(Access::status(*w).load(), int(STATUS_SCANNING));
        QCOMPARE(label("labelAmountRequired"), QStringLiteral("Unknown"));
        QVERIFY(!installAction()->isEnabled());
    }

    void pendingDownloadsKeepTheIndicator()
    {
        w->setBackgroundTask(true, QStringLiteral("Loading image lists"));
        // Set before the entry is added, because adding it updates the list, and that update would
        // switch the indicator off if no download were pending.
        LoaderAccess::setPendingListDownloads(Access::feedLoader(*w), 1);
        add({{"Alpha", 0, 0, SOURCE_NETWORK, true, 1, "1", "", "", 0, {}}});
        QCOMPARE(list->count(), 1);
        QCOMPARE(label("labelBackgroundTask"), QStringLiteral("Loading image lists"));
        QCOMPARE(Access::status(*w).load(), int(STATUS_SCANNING));
        LoaderAccess::setPendingListDownloads(Access::feedLoader(*w), 0);
        // Changing the counter tells the window nothing; only the next update sees that it reached
        // 0, clears the text and goes to idle.
        w->imageListUpdated();
        QCOMPARE(label("labelBackgroundTask"), QString());
        QCOMPARE(Access::status(*w).load(), int(STATUS_IDLE));
    }

    void selectionGrowsTheEntry()
    {
        add({{"Alpha", 0, 0, SOURCE_NETWORK, true, 1, "1", "", "A long description that takes more room.", 0, {}},
             {"Beta", 0, 1, SOURCE_NETWORK, true, 1, "1", "", "b", 0, {}}});
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        list->setCurrentRow(0);
        // The hint changes by one pixel only, 32 to 33, and is not the height drawn: the row
        // itself must grow by more than 10 pixels, as checked below.
        QCOMPARE(list->item(0)->data(Qt::SizeHintRole).toSize(), QSize(33, 33));
        QCOMPARE(list->item(1)->data(Qt::SizeHintRole).toSize(), QSize(32, 32));
        // Unselected entries are as high as the icon, more when the font
        // needs it; the selected one as its texts.
        const int rowHeight = qCeil(32 * TwoIconsDelegate::lineScale(list->font()));
        // The view may lay its rows out later, from the event loop, so the height is polled
        // instead of read once.
        QTRY_VERIFY(list->visualItemRect(list->item(0)).height() > rowHeight + 10);
        QCOMPARE(list->visualItemRect(list->item(1)).height(), rowHeight);
        list->setCurrentRow(1);
        QCOMPARE(list->item(0)->data(Qt::SizeHintRole).toSize(), QSize(32, 32));
        QCOMPARE(list->item(1)->data(Qt::SizeHintRole).toSize(), QSize(33, 33));
        QTRY_COMPARE(list->visualItemRect(list->item(0)).height(), rowHeight);
    }

    void spaceLabels_data()
    {
        QTest::addColumn<int>("nominalSize");
        QTest::addColumn<bool>("massStorage");
        QTest::addColumn<QString>("required");
        QTest::addColumn<bool>("red");
        QTest::addColumn<bool>("install");
        // Against the 1800 MB of the module. An unknown size does not block Install, one too large
        // does, and so does mass storage being on, even for an entry that fits.
        QTest::newRow("fits") << 1000 << false << "1000 MB" << false << true;
        QTest::newRow("does not fit") << 2000 << false << "2000 MB" << true << false;
        QTest::newRow("unknown") << 0 << false << "Unknown" << false << true;
        QTest::newRow("fits, mass storage on") << 1000 << true << "1000 MB" << false << false;
    }
    void spaceLabels()
    {
        QFETCH(int, nominalSize);
        QFETCH(bool, massStorage);
        QFETCH(QString, required);
        QFETCH(bool, red);
        QFETCH(bool, install);
        // Switched over before an entry is chosen, so that the choice below works out the Install
        // action with mass storage already on.
        if (massStorage) {
            UsbGadget *gadget = Access::usbGadget(*w);
            QVERIFY(gadget->enableRndis(false));
            QVERIFY(gadget->enableMassStorage(true));
        }
        add({{"Alpha", 0, 0, SOURCE_NETWORK, true, 1, "1", "", "", nominalSize, {}}});
        QVERIFY(!installAction()->isEnabled()); // nothing current yet
        QCOMPARE(label("labelAmountRequired"), QStringLiteral("Unknown"));
        list->setCurrentRow(0);
        // The number stays 0 for an unknown size; only the label turns it into a word.
        QCOMPARE(Access::requiredMb(*w), nominalSize);
        QCOMPARE(label("labelAmountRequired"), required);
        QCOMPARE(label("labelAmountAvailable"), QStringLiteral("1800 MB"));
        auto *labelRequired = w->findChild<QLabel *>(QStringLiteral("labelAmountRequired"));
        // Both colour groups are checked, since a change made to one alone would show the old
        // colour whenever the window gains or loses the focus.
        QCOMPARE(labelRequired->palette().color(QPalette::Active, QPalette::WindowText),
                 red ? QColor(Qt::red) : QColor(Qt::black));
        QCOMPARE(labelRequired->palette().color(QPalette::Inactive, QPalette::WindowText),
                 red ? QColor(Qt::red) : QColor(Qt::black));
        QCOMPARE(labelRequired->font().weight(), red ? int(QFont::Bold) : int(QFont::Normal));
        QCOMPARE(installAction()->isEnabled(), install);

        // Back to a fitting entry: black and normal again.
        if (red) {
            // 10 MB fits, and index 1 puts it behind the entry that does not. Colour and weight
            // must both be set back, because the label is the same widget throughout.
            add({{"Small", 0, 1, SOURCE_NETWORK, true, 1, "1", "", "", 10, {}}});
            list->setCurrentRow(1);
            QCOMPARE(labelRequired->palette().color(QPalette::WindowText), QColor(Qt::black));
            QCOMPARE(labelRequired->font().weight(), int(QFont::Normal));
            QVERIFY(installAction()->isEnabled());
        }
    }

    // Coming back to the menu (after an installation that failed) the list
    // was rebuilt while the window was hidden, and the view, getting the
    // focus back, makes its first entry current without selecting it:
    // nothing is highlighted. Install must then stay off and the space
    // labels show no size, so that "i" never confirms an entry the user did
    // not see chosen; space selects it, Ctrl+space takes the highlight away
    // again, each without changing the current entry.
    void installActsOnTheVisibleEntryOnly()
    {
        add({{"Alpha", 0, 0, SOURCE_NETWORK, true, 1, "1", "", "a", 1000, {}},
             {"Beta", 0, 1, SOURCE_NETWORK, true, 1, "1", "", "b", 500, {}}});
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        list->setFocus();
        // Row 1, so that the current entry found after the rebuild, row 0, cannot be a leftover of
        // this choice.
        list->setCurrentRow(1);
        QVERIFY(installAction()->isEnabled());

        w->hide();
        add({{"Gamma", 0, 2, SOURCE_NETWORK, true, 1, "1", "", "c", 700, {}}});
        w->show();
        // As a display does on showing it again (the offscreen platform
        // still counts the window as focused and sends no activation).
        QApplication::setActiveWindow(w.get());
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QTRY_VERIFY(list->hasFocus());
        QVERIFY(list->currentItem());
        QCOMPARE(list->currentItem()->text(), QStringLiteral("Alpha"));
        // The state this test is about: a current entry with no selection. Code that asked only
        // for the current item would take Alpha as chosen.
        QVERIFY(list->selectedItems().isEmpty());

        QVERIFY(!installAction()->isEnabled());
        QCOMPARE(label("labelAmountRequired"), QStringLiteral("Unknown"));
        QCOMPARE(Access::requiredMb(*w), 0);
        {
            // In a block of its own, so that this one is gone before the next is set up further
            // down.
            ModalAnswer confirm(ModalAnswer::click(QMessageBox::No), "QMessageBox");
            QTest::keyClick(list, Qt::Key_I);
            // The key goes through the action, which is disabled; calling the slot goes past it.
            // Neither may ask, so the slot has to check the selection itself.
            w->on_actionInstall_triggered();
            QCOMPARE(confirm.count(), 0);
        }

        QTest::keyClick(list, Qt::Key_Space);
        QCOMPARE(list->selectedItems(), QList<QListWidgetItem *>({list->item(0)}));
        QVERIFY(installAction()->isEnabled());
        QCOMPARE(label("labelAmountRequired"), QStringLiteral("1000 MB"));

        QTest::keyClick(list, Qt::Key_Space, Qt::ControlModifier);
        QCOMPARE(list->currentRow(), 0);
        QVERIFY(list->selectedItems().isEmpty());
        QVERIFY(!installAction()->isEnabled());
        QCOMPARE(label("labelAmountRequired"), QStringLiteral("Unknown"));

        // Chosen again, "i" asks about it.
        QTest::keyClick(list, Qt::Key_Space);
        // Answered No, so the question is counted but nothing gets installed.
        ModalAnswer confirm(ModalAnswer::click(QMessageBox::No), "QMessageBox");
        QTest::keyClick(list, Qt::Key_I);
        QCOMPARE(confirm.count(), 1);
        QCOMPARE(confirm.seen().first().title, QStringLiteral("Confirm"));
    }

    // A long press on an entry, sent as real input through the window: the
    // application-wide filter sees its release once per receiver, and still
    // one double click comes of it. A short press gives none; a right press
    // never reaches the list.
    void longPressGivesOneDoubleClick()
    {
        add({{"Alpha", 0, 0, SOURCE_NETWORK, true, 1, "1", "", "a", 0, {}},
             {"Beta", 0, 1, SOURCE_NETWORK, true, 1, "1", "", "b", 0, {}}});
        RightButtonFilter rightButtons;
        LongPressHandler longPress;
        // Qt calls the filter installed last first, so the long press handler sees each event
        // before the right button filter does.
        qApp->installEventFilter(&rightButtons);
        qApp->installEventFilter(&longPress);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // The native window exists only once the widget has been shown, so this cannot move up.
        QWindow *window = w->windowHandle();
        // Gives the centre of a row in window coordinates, since the events go to the window and
        // not to the list. It holds only for the current layout, so it is asked again before each
        // press.
        auto posOf = [&](int row) {
            return list->viewport()->mapTo(w.get(), list->visualItemRect(list->item(row)).center());
        };
        QList<QListWidgetItem *> doubleClicks;
        connect(list, &QListWidget::itemDoubleClicked, this,
                [&](QListWidgetItem *item) { doubleClicks.append(item); });

        // A double click on an entry asks whether to install it: the one
        // long press gives one question, answered No.
        ModalAnswer confirm(ModalAnswer::click(QMessageBox::No), "QMessageBox");
        const int statusBefore = Access::status(*w).load();

        // The press selects the entry, which then grows: positions are taken
        // before.
        const QPoint first = posOf(0);
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, first);
        // The 300 is a wait in milliseconds before the release, and makes the press a long one.
        // The release is 20 pixels to the right and 5 down: a finger that slips a little must
        // still give the double click.
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, first + QPoint(20, 5), 300);
        QCOMPARE(doubleClicks.count(), 1);
        QCOMPARE(doubleClicks.at(0), list->item(0));
        QCOMPARE(list->currentRow(), 0);
        QCOMPARE(confirm.count(), 1);
        QCOMPARE(confirm.seen().first().title, QStringLiteral("Confirm"));

        // Taken only now, because row 0 has grown and pushed this row down. The release follows
        // without a wait: the entry becomes current, but the count stays at 1.
        const QPoint second = posOf(1);
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, second);
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, second);
        QCOMPARE(doubleClicks.count(), 1);
        QCOMPARE(list->currentRow(), 1);

        // Aimed at row 0 while row 1 is current: had the list received the press, the current row
        // would have moved.
        const QPoint again = posOf(0);
        QTest::mousePress(window, Qt::RightButton, Qt::NoModifier, again);
        QTest::mouseRelease(window, Qt::RightButton, Qt::NoModifier, again);
        QCOMPARE(list->currentRow(), 1);
        QCOMPARE(doubleClicks.count(), 1);
        QCOMPARE(confirm.count(), 1);
        QCOMPARE(confirm.seen().first().title, QStringLiteral("Confirm"));
        // The question was answered No, so the status must be the same as before the first press.
        QCOMPARE(Access::status(*w).load(), statusBefore);

        qApp->removeEventFilter(&longPress);
        qApp->removeEventFilter(&rightButtons);
    }
};

ZARN_SANDBOX_WINDOW_TEST_MAIN(TestMainWindowList)
#include "tst_mainwindow_list.moc"
