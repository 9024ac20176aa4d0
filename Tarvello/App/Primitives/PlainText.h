#pragma once

#include <QtCore/QString>

class QMessageBox;

namespace tarvello {

// Texts built from outside data (file names, paths, error details) are shown
// as written: a name like "<b>x.wav" never turns into markup.

// Every text of the alert as plain text. After its texts are set: Qt makes
// the label of the informative text only when that is first set. The alert
// also opens with the focus on its default button alone (see below).
void showAlertTextsPlain(QMessageBox& box);

// Qt lends the button row of a shown alert the default button as its focus
// proxy, so a screen reader hears a nameless panel focused beside the button;
// the row lends nothing here, the button keeps the focus it was given.
void keepAlertFocusOnItsButton(QMessageBox& box);

// A tooltip that shows `text` as written. Qt reads a tooltip as markup when it
// looks like some; such a text is escaped into markup that shows it unchanged.
QString plainToolTip(const QString& text);

}  // namespace tarvello
