#pragma once
// A list of texts as one line of comma-separated text, the form of a radio group's items in a
// window section: "One,Two,\"Three, four\"". Items separated by commas or by blanks; an item in
// double quotes may hold both, and "" inside quotes stands for one quote.

#include <QString>
#include <QStringList>

namespace qbx::localization {

// Quotes an item that is empty among others or holds a blank, a control character, a comma or a
// quote.
QString CommaText(const QStringList& items);

QStringList FromCommaText(const QString& text);

}  // namespace qbx::localization
