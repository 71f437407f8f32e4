/*
 * Fills two combo boxes from the keymap files and the translations in the resources, then lets
 * their change signals do the work. A new language index leads to applyLanguage, which swaps the
 * application's translators and moves the keyboard combo box to the matching layout; that change
 * in turn reaches applyKeyboardLayout. The language-change event that the translators cause comes
 * back through changeEvent and renews the bar's own texts. The constructor registers the object as
 * the shared instance and the destructor takes it back.
 */
#include "languagedialog.h"
#include "ui_languagedialog.h"

#include "util.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTranslator>

namespace {
const char kKeymapDir[] = "/usr/share/zarn/keymaps/";
const char kToolkitTranslationDir[] = "/usr/share/qtopia/translations/";
}

LanguageDialog *LanguageDialog::_instance = nullptr;

LanguageDialog::LanguageDialog(const QString &defaultLang, const QString &defaultKeyboardLayout, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::LanguageDialog)
{
    _instance = this;
    setAttribute(Qt::WA_ShowWithoutActivating);
    qDebug() << "Default language is " << defaultLang;
    qDebug() << "Default keyboard layout is " << defaultKeyboardLayout;

    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_QuitOnClose, false);
    ui->langCombo->addAction(ui->actionOpenComboBox);
    ui->label_2->addAction(ui->actionOpenKeyCombo);

    // The layouts go in before the languages: adding the first language already makes it current
    // and runs applyLanguage, which looks up a layout here. While the signals are blocked, no such
    // change reaches applyKeyboardLayout.
    ui->keyCombo->blockSignals(true);
    const QStringList keymaps =
        QDir(QString::fromLatin1(kKeymapDir)).entryList({QStringLiteral("*.qmap")}, QDir::Files, QDir::Name);
    for (const QString &file : keymaps) {
        // Drops the suffix, so "us.qmap" becomes "us".
        const QString layout = file.chopped(5);
        ui->keyCombo->addItem(layout, layout);
    }

    ui->langCombo->addItem(QIcon(QStringLiteral(":/icons/en.png")), QStringLiteral("English"), QStringLiteral("en"));
    const QStringList translations = QDir(QStringLiteral(":/"), QStringLiteral("translation_*.qm")).entryList();
    for (const QString &file : translations) {
        // Cuts the 12 characters of "translation_" and the 3 of ".qm": "translation_de.qm" gives
        // "de".
        const QString code = file.mid(12).chopped(3);
        const QString icon = QStringLiteral(":/icons/") + code + QStringLiteral(".png");
        const QString name = QLocale(code).nativeLanguageName();
        if (QFile::exists(icon))
            ui->langCombo->addItem(QIcon(icon), name, code);
        else
            ui->langCombo->addItem(name, code);
    }
    ui->keyCombo->blockSignals(false);

    // A default language that is not in the list gives -1 and leaves the current entry in place.
    const int index = ui->langCombo->findData(defaultLang);
    if (index >= 0)
        ui->langCombo->setCurrentIndex(index);

    ui->version->setText(versionString());
}

LanguageDialog::~LanguageDialog()
{
    if (_instance == this)
        _instance = nullptr;
    delete ui;
}

LanguageDialog *LanguageDialog::instance(const QString &defaultLang, const QString &defaultKeyboardLayout)
{
    // The constructor stores the object in _instance, so the result of new is not needed here. The
    // arguments count only while no dialog exists.
    if (!_instance)
        new LanguageDialog(defaultLang, defaultKeyboardLayout);
    return _instance;
}

QString LanguageDialog::keyboardLayoutFor(const QString &langCode)
{
    if (langCode == QLatin1String("nl"))
        return QStringLiteral("us");
    if (langCode == QLatin1String("ja"))
        return QStringLiteral("jp");
    return langCode;
}

void LanguageDialog::changeEvent(QEvent *event)
{
    if (event && event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        // retranslateUi writes the form's own texts again, so the version has to be set after it.
        ui->version->setText(versionString());
    }
    QDialog::changeEvent(event);
}

void LanguageDialog::applyLanguage(const QString &langCode)
{
    // The old translators go first, so that a text the new language lacks falls back to the source
    // text and not to the previous language.
    if (_trans) {
        QApplication::removeTranslator(_trans);
        delete _trans;
        _trans = nullptr;
    }
    if (_qttrans) {
        QApplication::removeTranslator(_qttrans);
        delete _qttrans;
        _qttrans = nullptr;
    }

    if (langCode != QLatin1String("en")) {
        const QString toolkitDir = QString::fromLatin1(kToolkitTranslationDir);
        const QString toolkitFile = QStringLiteral("qt_") + langCode + QStringLiteral(".qm");
        if (QFile::exists(toolkitDir + QLatin1Char('/') + toolkitFile)) {
            _qttrans = new QTranslator;
            if (_qttrans->load(toolkitFile, toolkitDir)) {
                QApplication::installTranslator(_qttrans);
            } else {
                qDebug() << "Cannot load toolkit translation" << toolkitDir + toolkitFile;
                delete _qttrans;
                _qttrans = nullptr;
            }
        }
        // Installed after the toolkit's translator, because Qt searches the one installed last
        // first.
        const QString appFile = QStringLiteral(":/translation_") + langCode + QStringLiteral(".qm");
        if (QFile::exists(appFile)) {
            _trans = new QTranslator;
            if (_trans->load(appFile)) {
                QApplication::installTranslator(_trans);
            } else {
                qDebug() << "Cannot load translation" << appFile;
                delete _trans;
                _trans = nullptr;
            }
        }
    }

    // Without a keymap for the language the choice falls back to "us"; when that is missing too,
    // the layout stays as it was.
    int key = ui->keyCombo->findData(keyboardLayoutFor(langCode));
    if (key < 0)
        key = ui->keyCombo->findData(QStringLiteral("us"));
    if (key >= 0)
        ui->keyCombo->setCurrentIndex(key);

    _currentLang = langCode;
}

void LanguageDialog::applyKeyboardLayout(const QString &layout)
{
    // Switching the layout of the module's keyboard has no means here: the
    // choice is accepted and left at that.
    Q_UNUSED(layout);
}

void LanguageDialog::on_langCombo_currentIndexChanged(int index)
{
    if (index < 0)
        return;
    applyLanguage(ui->langCombo->itemData(index).toString());
}

void LanguageDialog::on_actionOpenComboBox_triggered()
{
    ui->langCombo->showPopup();
}

void LanguageDialog::on_actionOpenKeyCombo_triggered()
{
    ui->keyCombo->showPopup();
}

void LanguageDialog::on_keyCombo_currentIndexChanged(int index)
{
    // The index is -1 when the combo box has no current entry, and then there is no layout to
    // apply.
    if (index < 0)
        return;
    applyKeyboardLayout(ui->keyCombo->itemData(index).toString());
}
