#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class LanguageDialog;
}
class QTranslator;

// A one-line bar for the user-interface language and the keyboard layout,
// with the system's version at its right end. Choosing a language installs
// its translations application-wide; every window that handles the
// language-change event translates itself again. At most one exists.
class LanguageDialog : public QDialog
{
    Q_OBJECT
public:
    LanguageDialog(const QString &defaultLang, const QString &defaultKeyboardLayout, QWidget *parent = nullptr);
    ~LanguageDialog() override;

    static LanguageDialog *instance(const QString &defaultLang = QStringLiteral("en"),
                                    const QString &defaultKeyboardLayout = QStringLiteral("us"));
    QString currentLanguage() const { return _currentLang; }

    // The keyboard layout a language brings ("us" for "nl", "jp" for "ja",
    // otherwise its own code).
    static QString keyboardLayoutFor(const QString &langCode);

protected:
    void changeEvent(QEvent *event) override;
    void applyLanguage(const QString &langCode);
    void applyKeyboardLayout(const QString &layout);

protected slots:
    void on_langCombo_currentIndexChanged(int index);
    void on_actionOpenComboBox_triggered();
    void on_actionOpenKeyCombo_triggered();
    void on_keyCombo_currentIndexChanged(int index);

private:
    Ui::LanguageDialog *ui;
    QTranslator *_trans = nullptr;
    QTranslator *_qttrans = nullptr;
    QString _currentLang;
    static LanguageDialog *_instance;
};
