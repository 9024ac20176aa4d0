#pragma once

#include <string>

class QCoreApplication;
class QTranslator;

namespace tarvello {

// Qt's own texts in the program's language: key names in menus ("Strg", "Entf")
// and the buttons of standard dialogs. Loads Qt's base catalogue for `language`
// ("de", "en") from Qt's translations folder and installs it on `application`,
// which then owns it. None for English or when the catalogue is not installed.
QTranslator* installQtTranslations(QCoreApplication& application, const std::string& language);

}  // namespace tarvello
