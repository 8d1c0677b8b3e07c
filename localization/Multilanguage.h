#pragma once
// TMultilanguage: the component a window carries once (named "Multilanguage1") to take its texts
// from its section of the current language file. Activating it translates the window; on request
// it adds a language menu through which the user switches the program's language, and, while a
// debugger is attached, it appends the window's built-in texts as a new section to the language
// file, an aid for writing language files.
//
// A window creates it after all the controls it translates and sets ShowLanguageMenu and
// AutoGenIniFile before Active:
//
//     auto* multilanguage = new TMultilanguage(*this);
//     multilanguage->setObjectName("Multilanguage1");
//     multilanguage->SetAutoGenIniFile(true);
//     multilanguage->SetActive(true);
//
// The window's objectName names its section ("Frm_InstMain"); FormTexts.h tells which texts of
// which controls the section sets. Everything runs on the user-interface thread.

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <string_view>

class QAction;

namespace qbx::localization {

// True when a byte of the text is above 0x80: a text that is not plain ASCII.
bool HasHighChar(std::string_view text);

class TMultilanguage : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool ShowLanguageMenu READ ShowLanguageMenu WRITE SetShowLanguageMenu)
    Q_PROPERTY(bool AutoGenIniFile READ AutoGenIniFile WRITE SetAutoGenIniFile)
    Q_PROPERTY(bool Active READ Active WRITE SetActive)

public:
    // Owned by the window. Creates the language folder when it is missing.
    explicit TMultilanguage(QWidget& owner);

    QWidget& Form() const noexcept { return form_; }

    bool Active() const noexcept { return active_; }
    // Becoming true translates the window; becoming false changes no text.
    void SetActive(bool value);

    bool AutoGenIniFile() const noexcept { return autoGenIniFile_; }
    void SetAutoGenIniFile(bool value) { autoGenIniFile_ = value; }

    bool ShowLanguageMenu() const noexcept { return showLanguageMenu_; }
    void SetShowLanguageMenu(bool value) { showLanguageMenu_ = value; }

    bool MenuBuilt() const noexcept { return menuBuilt_; }
    // The "LanguageMenu" item of the window's main menu once built, else null.
    QMenu* LanguageMenuItem() const noexcept { return languageMenuItem_; }

    // Builds the language menu (when asked for), generates the window's section (when asked for
    // and a debugger is attached), then sets the window's texts from its section.
    void TranslateForm();

    // Adds "&Language" with one radio entry per known language to the window's main menu, once;
    // an entry is visible when its language file exists. Nothing without a language folder.
    void BuildLanguageMenu();

    // Checks the entry of the current language, if one has its name.
    void CheckCurrentLanguageItem();

    // Appends the window's section, holding every text that is not plain ASCII, to the current
    // language file, unless the file already has that section.
    void GenerateLangSection();

    // A language entry chosen: saves the choice, reloads the message table, translates again.
    void LanguageItemClick(QAction& sender);

private:
    QWidget& form_;
    bool active_ = false;
    bool autoGenIniFile_ = false;
    bool showLanguageMenu_ = false;
    bool menuBuilt_ = false;
    QPointer<QMenu> languageMenuItem_;
};

}  // namespace qbx::localization
