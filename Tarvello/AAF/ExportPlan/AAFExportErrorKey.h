#pragma once

#include <exception>
#include <string>

#include "Tarvello/Foundation/Output/AAFExportVerification.h"

namespace tarvello::AAFExportVerification {

// The one message key ("aaf.export.error.…") of any error that ends an AAF
// export, chosen by the error's type and case, or by the writer's code.
std::string errorLocalizationKey(const std::exception_ptr& error);
// The message of that key in the current language. Never throws.
std::string errorKey(const std::exception_ptr& error);

}  // namespace tarvello::AAFExportVerification
