/*
 * Writes a list as one line by quoting only the items that need it and joining them with commas.
 * It reads such a line back by one index passed through the item readers. Blanks are skipped
 * between items. A quote starts a quoted item; anything else runs to a blank or a comma.
 */
#include "localization/CommaText.h"

namespace qbx::localization {
namespace {

constexpr QChar Quote = u'"';
constexpr QChar Comma = u',';

// Every code up to U+0020 counts, so tabs, line breaks and other control characters separate items
// like spaces.
bool IsBlank(QChar c) { return c.unicode() <= u' '; }

bool NeedsQuotes(const QString& item) {
    for (const QChar c : item) {
        if (IsBlank(c) || c == Quote || c == Comma) return true;
    }
    return false;
}

QString Quoted(const QString& item) {
    QString doubled = item;
    doubled.replace(Quote, QStringLiteral("\"\""));
    return Quote + doubled + Quote;
}

// The quoted item starting at text[at]; at ends after its closing quote (or at the end).
QString QuotedItem(const QString& text, qsizetype& at) {
    QString item;
    for (++at; at < text.size(); ++at) {
        if (text[at] != Quote) {
            item += text[at];
        } else if (at + 1 < text.size() && text[at + 1] == Quote) {
            item += Quote;
            ++at;
        } else {
            // The closing quote is consumed. A quote never closed takes the rest of the text into
            // the item.
            ++at;
            break;
        }
    }
    return item;
}

QString PlainItem(const QString& text, qsizetype& at) {
    const qsizetype first = at;
    while (at < text.size() && !IsBlank(text[at]) && text[at] != Comma) ++at;
    return text.mid(first, at - first);
}

void SkipBlanks(const QString& text, qsizetype& at) {
    while (at < text.size() && IsBlank(text[at])) ++at;
}

}  // namespace

QString CommaText(const QStringList& items) {
    // A lone empty item is written as two quotes, since an empty line reads back as no items at
    // all.
    if (items.size() == 1 && items.front().isEmpty()) return QString(2, Quote);
    QStringList written;
    for (const QString& item : items) written.push_back(NeedsQuotes(item) ? Quoted(item) : item);
    return written.join(Comma);
}

QStringList FromCommaText(const QString& text) {
    QStringList items;
    qsizetype at = 0;
    SkipBlanks(text, at);
    while (at < text.size()) {
        // A blank also ends an item, so "One Two" reads as two items.
        items.push_back(text[at] == Quote ? QuotedItem(text, at) : PlainItem(text, at));
        SkipBlanks(text, at);
        if (at < text.size() && text[at] == Comma) {
            ++at;
            // A comma at the very end closes one more, empty item.
            if (at == text.size()) items.push_back(QString());
            SkipBlanks(text, at);
        }
    }
    return items;
}

}  // namespace qbx::localization
