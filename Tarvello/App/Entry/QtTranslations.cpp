/*
 * Loads and installs Qt's base catalogue for one language, "de" asking for qtbase_de.
 */
#include "Tarvello/App/Entry/QtTranslations.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLibraryInfo>
#include <QtCore/QTranslator>

namespace tarvello {

QTranslator* installQtTranslations(QCoreApplication& application, const std::string& language) {
    // Qt's source texts are English already.
    if (language.empty() || language == "en") return nullptr;
    auto* translator = new QTranslator(&application);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QStringLiteral("qtbase_") + QString::fromStdString(language), folder) ||
        !QCoreApplication::installTranslator(translator)) {
        // Reached when loading or installing fails; deleting here keeps a useless translator from
        // staying with the application until its end.
        delete translator;
        return nullptr;
    }
    return translator;
}

}  // namespace tarvello
