/*
 * Fills the window's image list from the catalogue and works out from the selected row how much
 * space is needed and whether Install is enabled. Each rebuild replaces all rows and stores the
 * image's whole map under Qt::UserRole, which the space display, the search by name and the
 * installation slots read instead of the catalogue. Rebuilds, selection changes and mass storage
 * switches all end in updateSpaceInfo(). The list view and the source icons have to be set up
 * before the first rebuild, because rows take over icon size and icons as they are then.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "feedloader.h"
#include "imagelisttexts.h"
#include "imagemapkeys.h"
#include "picturereader.h"
#include "qlistimagewidgetitem.h"
#include "twoiconsdelegate.h"
#include "usbgadget.h"

#include <QImage>
#include <QPixmap>

void MainWindow::setUpListView()
{
    ui->list->setItemDelegate(new TwoIconsDelegate(this, ui->list));
    // This size is also read back for the placeholder picture and for the rows' size hints.
    ui->list->setIconSize(picture::IconSize);
}

void MainWindow::loadSourceIcons()
{
    m_sdCardIcon = QIcon(QStringLiteral(":/icons/sd_memory.png"));
    m_usbStickIcon = QIcon(QStringLiteral(":/icons/flashdisk_logo.png"));
    m_networkIcon = QIcon(QStringLiteral(":/icons/download.png"));
    m_internetIcon = QIcon(QStringLiteral(":/icons/download_cloud.png"));
}

// Connected directly to the catalogue's imageListUpdated, which a removal
// emits with the catalogue's mutex held: this must not take it. The
// catalogue changes only in this thread, so a copy is consistent.
void MainWindow::imageListUpdated()
{
    QPixmap placeholder(ui->list->iconSize());
    placeholder.fill(Qt::white);

    // Deleting an item also takes it out of the widget, so the next one becomes item 0. The
    // selection goes with the rows and is not restored.
    while (ui->list->count() > 0)
        delete ui->list->item(0);

    const QList<QVariantMap> images = imageList ? imageList->images : QList<QVariantMap>();
    for (const QVariantMap &image : images) {
        const QString name = image.value(ImageKey::Name).toString();
        const QString description = image.value(ImageKey::Description).toString();
        const QString uri = image.value(ImageKey::Uri).toString();
        // Decoded by the source when it arrived; never decoded here, where
        // every change of the catalogue rebuilds the list.
        const QVariant iconValue = image.value(ImageKey::IconImage);
        // Any other type counts as no icon, and the row then gets the white placeholder.
        const QImage iconImage = iconValue.userType() == QMetaType::QImage ? iconValue.value<QImage>() : QImage();
        // A missing key reads as false, so an image needs both flags present and true. Otherwise
        // its row is shown, but the user cannot select it.
        const bool supported = image.value(ImageKey::SupportedImage).toBool()
            && image.value(ImageKey::SupportedConfigFormat).toBool();
        bool sourceOk = false;
        const int source = image.value(ImageKey::Source).toInt(&sourceOk);

        const QString info = imageInfoLine(image);

        const QIcon icon(QPixmap::fromImage(iconImage));
        const bool hasIcon = !icon.isNull() && !icon.availableSizes(QIcon::Normal).isEmpty();

        auto *item = new QListImageWidgetItem(icon, name, nullptr);
        item->setData(Qt::UserRole, image);
        if (hasIcon)
            item->setData(Qt::DecorationRole, icon);
        else
            item->setData(Qt::DecorationRole, placeholder);
        item->setData(ImageNameRole, name);
        item->setData(ImageInfoRole, info);
        item->setData(ImageDescriptionRole, description);
        item->setData(ImageUriRole, uri);
        item->setData(Qt::ToolTipRole, imageToolTip(name, info, description, uri));
        item->setFlags(supported ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags);

        // A source that is missing or not a number is treated as 0.
        switch (sourceOk ? source : 0) {
        case SOURCE_USB:
            item->setData(ImageSourceIconRole, m_usbStickIcon);
            break;
        case SOURCE_SDCARD:
            item->setData(ImageSourceIconRole, m_sdCardIcon);
            break;
        case SOURCE_NETWORK:
        case SOURCE_RNDIS:
            item->setData(ImageSourceIconRole, m_networkIcon);
            break;
        case SOURCE_INTERNET:
            item->setData(ImageSourceIconRole, m_internetIcon);
            break;
        default:
            break;
        }
        // The row is added once its data is complete, and the list owns it from here on.
        ui->list->addItem(item);
    }

    // An empty list always shows the waiting text. With rows present, the display is cleared only
    // when no list download is pending; otherwise it stays as it is.
    if (ui->list->count() == 0)
        setBackgroundTask(true, tr("Waiting for external media or network..."));
    else if (m_feedLoader->pendingListDownloads() == 0)
        setBackgroundTask(false, QString());

    updateSpaceInfo();
}

void MainWindow::on_list_itemSelectionChanged()
{
    const QSize iconSize = ui->list->iconSize();
    for (int i = 0; i < ui->list->count(); ++i) {
        QListWidgetItem *item = ui->list->item(i);
        // A selected row's hint is one pixel larger each way: an icon size of 40 by 40 would give
        // 41 by 41. Every row is set, so deselected ones shrink back.
        item->setData(Qt::SizeHintRole, item->isSelected() ? iconSize + QSize(1, 1) : iconSize);
    }
    // The selection can change while the current item stays.
    updateSpaceInfo();
}

void MainWindow::on_list_currentItemChanged()
{
    updateSpaceInfo();
}

// Qt can keep an item current after it has been deselected, so being current is not enough to
// count as chosen.
QListWidgetItem *MainWindow::chosenItem() const
{
    QListWidgetItem *current = ui->list->currentItem();
    return current && current->isSelected() ? current : nullptr;
}

void MainWindow::updateSpaceInfo()
{
    QListWidgetItem *current = chosenItem();
    // Starts from zero each time: a nominal size of 1500 gives 1500, while no selection or a
    // missing size gives 0. Because these look alike, spaceInfo() is also told whether a row is
    // chosen.
    requiredMb = 0;
    if (current)
        requiredMb += current->data(Qt::UserRole).toMap().value(ImageKey::NominalSize).toInt();

    const bool massStorageOn = usbGadget && usbGadget->massStorageEnabled();
    const SpaceInfo space = spaceInfo(requiredMb, flashSizeMb, current != nullptr, massStorageOn);
    ui->labelAmountRequired->setText(space.requiredText);
    ui->labelAmountAvailable->setText(space.availableText);

    const QColor colour = space.doesNotFit ? QColor(Qt::red) : QColor(Qt::black);
    // The palette is replaced only when the colour differs, which spares the label needless change
    // events.
    if (ui->labelAmountRequired->palette().color(QPalette::WindowText) != colour) {
        QPalette palette = ui->labelAmountRequired->palette();
        palette.setColor(QPalette::WindowText, colour);
        ui->labelAmountRequired->setPalette(palette);
    }
    QFont font = ui->labelAmountRequired->font();
    font.setWeight(space.doesNotFit ? QFont::Bold : QFont::Normal);
    ui->labelAmountRequired->setFont(font);

    ui->actionInstall->setEnabled(space.installEnabled);
}

// Unchecked is 0, so partially checked rows are included, and a row without any check state reads
// as 0 and is left out. The list keeps ownership of the items.
QList<QListWidgetItem *> MainWindow::checkedItems() const
{
    QList<QListWidgetItem *> items;
    for (int i = 0; i < ui->list->count(); ++i) {
        QListWidgetItem *item = ui->list->item(i);
        if (item->data(Qt::CheckStateRole).toInt() != 0)
            items.append(item);
    }
    return items;
}

// Exact, case-sensitive comparison. Among rows of the same name the first wins; without a match
// the result is null. The pointer is valid only until the next rebuild.
QListWidgetItem *MainWindow::findItemByName(const QVariant &name) const
{
    const QString wanted = name.toString();
    for (int i = 0; i < ui->list->count(); ++i) {
        QListWidgetItem *item = ui->list->item(i);
        if (item->data(Qt::UserRole).toMap().value(ImageKey::Name).toString() == wanted)
            return item;
    }
    return nullptr;
}
