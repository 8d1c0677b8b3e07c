/*
 * TMultilanguage, a child of its window, translates that window from the section named after the
 * window's objectName in the current language file. TranslateForm adds the language menu once and,
 * with a debugger attached, may append a generated section. It then applies the section text by
 * text through FormTexts. Choosing a language saves the choice, reloads the message table and
 * translates again.
 */
#include "localization/Multilanguage.h"

#include "localization/FormTexts.h"
#include "localization/KeyValueTable.h"
#include "localization/LangStrings.h"
#include "localization/LanguageNames.h"

#include "platform/AsciiCase.h"
#include "platform/Debugger.h"
#include "platform/Profile.h"
#include "platform/ProgramFolder.h"

#include <QAction>
#include <QActionGroup>
#include <QLayout>
#include <QMainWindow>
#include <QMenuBar>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qbx::localization {
namespace {

bool Exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

bool IsFolder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

bool HasSection(const std::filesystem::path& file, std::string_view section) {
    const std::vector<std::string> sections = platform::ReadProfileSections(file);
    return std::any_of(sections.begin(), sections.end(),
                       [section](const std::string& name) { return platform::SameIgnoringCase(name, section); });
}

bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t\v\f\r\n") == std::string_view::npos; }

QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A missing key leaves the text alone except under Items. Under Replace, "  " keeps the text;
// under Assign, an empty value empties a check box; under Items, with no usable value, set still
// empties the items.
void Apply(const FormText& text, const KeyValueTable& values) {
    const std::optional<std::string_view> value = values.Find(text.key);
    switch (text.rule) {
        case TextRule::Replace:
            if (value && !IsBlank(*value)) text.set(FromUtf8(*value));
            break;
        case TextRule::Assign:
            if (value) text.set(FromUtf8(*value));
            break;
        case TextRule::Items:
            text.set(value && !IsBlank(*value) ? FromUtf8(*value) : QString());
            break;
        case TextRule::GenerateOnly:
            break;
    }
}

// The bar is a child of the form: a QMainWindow takes it as its menu bar, otherwise the form's
// layout does, and with no layout it stays a plain child.
QMenuBar& NewMainMenu(QWidget& form) {
    auto* bar = new QMenuBar(&form);
    if (auto* window = qobject_cast<QMainWindow*>(&form))
        window->setMenuBar(bar);
    else if (QLayout* layout = form.layout())
        layout->setMenuBar(bar);
    return *bar;
}

}  // namespace

// Any non-ASCII UTF-8 text qualifies, since its lead bytes are above 0x80 (é is C3 A9); pure ASCII
// never does.
bool HasHighChar(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x80; });
}

TMultilanguage::TMultilanguage(QWidget& owner) : QObject(&owner), form_(owner) {
    if (!Exists(LangFolder())) {
        std::error_code ignored;
        // Created in lower case when no case variant exists; LangFolder finds it either way.
        std::filesystem::create_directory(platform::ProgramFolder() / "lang", ignored);
    }
}

void TMultilanguage::SetActive(bool value) {
    if (value == active_) return;
    active_ = value;
    if (active_) TranslateForm();
}

void TMultilanguage::TranslateForm() {
    if (showLanguageMenu_) BuildLanguageMenu();
    // Generation runs before reading, so a section it has just appended is found and applied at
    // once.
    if (autoGenIniFile_ && platform::IsDebuggerPresent()) GenerateLangSection();
    const std::filesystem::path file = GetLangFileName();
    const std::string section = form_.objectName().toStdString();
    if (!Exists(file) || !HasSection(file, section)) return;
    const KeyValueTable values = KeyValueTable::ReadSection(file, section);
    for (const FormText& text : FormTexts(form_)) Apply(text, values);
}

void TMultilanguage::BuildLanguageMenu() {
    // menuBuilt_ stops a second menu on each later TranslateForm, such as after a language click;
    // without Lang/ nothing is marked, so a later call tries again.
    if (menuBuilt_ || !IsFolder(LangFolder())) return;
    QMenuBar* bar = form_.findChild<QMenuBar*>();
    if (bar == nullptr) bar = &NewMainMenu(form_);
    menuBuilt_ = true;
    languageMenuItem_ = new QMenu(QStringLiteral("&Language"), bar);
    languageMenuItem_->setObjectName(QStringLiteral("LanguageMenu"));
    bar->addMenu(languageMenuItem_);
    // The group is exclusive by default, so checking one language unchecks the previous one.
    auto* radio = new QActionGroup(languageMenuItem_);
    for (const LanguageName& language : LanguageNames) {
        auto* item = new QAction(FromUtf8(language.menuCaption), languageMenuItem_);
        item->setObjectName(FromUtf8(language.menuItemName));
        item->setCheckable(true);
        item->setData(language.tag);
        radio->addAction(item);
        connect(item, &QAction::triggered, this, [this, item] { LanguageItemClick(*item); });
        languageMenuItem_->addAction(item);
        item->setVisible(Exists(LangFilePath(LanguageNameOfTag(language.tag))));
    }
    CheckCurrentLanguageItem();
}

void TMultilanguage::CheckCurrentLanguageItem() {
    if (languageMenuItem_ == nullptr) return;
    // Each menuItemName in upper case equals its fileName (Chinese_Simplified and
    // CHINESE_SIMPLIFIED), so the current language's item is found; with no match nothing is
    // checked.
    const std::string current = platform::UpperAscii(GetCurLanguage());
    for (QAction* item : languageMenuItem_->actions()) {
        if (platform::UpperAscii(item->objectName().toStdString()) == current) {
            item->setChecked(true);
            return;
        }
    }
}

void TMultilanguage::GenerateLangSection() {
    const std::filesystem::path file = GetLangFileName();
    const std::string section = form_.objectName().toStdString();
    // The section is appended at most once per language file, and only when the Lang folder
    // exists; append mode creates a missing file.
    if (!IsFolder(file.parent_path()) || (Exists(file) && HasSection(file, section))) return;
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << "\r\n[" << section << "]\r\n";
    for (const FormText& text : FormTexts(form_)) {
        const QByteArray value = text.get().toUtf8();
        // ASCII-only texts are skipped unless alwaysGenerated, so reading the section back leaves
        // their built-in texts.
        if (text.alwaysGenerated ||
            HasHighChar(std::string_view(value.constData(), static_cast<std::size_t>(value.size()))))
            out << text.key << '=' << value.constData() << "\r\n";
    }
}

void TMultilanguage::LanguageItemClick(QAction& sender) {
    sender.setChecked(true);
    const std::string_view name = LanguageNameOfTag(static_cast<std::int16_t>(sender.data().toInt()));
    // Written before the reload because LoadLangStrings and TranslateForm reread the choice
    // through GetCurLanguage; a text the new section lacks keeps the previous language's wording.
    static_cast<void>(platform::WriteProfileString(SelectionFilePath(), "Default", "Language", name));
    LoadLangStrings();
    TranslateForm();
}

}  // namespace qbx::localization
