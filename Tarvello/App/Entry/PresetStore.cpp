/*
 * Fills the public members from the settings, replacing earlier contents; a missing list loads as
 * empty, and without a settings object nothing changes.
 */
#include "Tarvello/App/Entry/PresetStore.h"

namespace tarvello {

PresetStore::PresetStore(std::shared_ptr<Defaults> defaults) : defaults_(std::move(defaults)) {}

void PresetStore::load() {
    if (!defaults_) return;
    presets.clear();
    unreadable.clear();
    if (auto list = defaults_->array(listKey)) presets.assign(list->begin(), list->end());
    if (auto list = defaults_->array(unreadableKey)) unreadable.assign(list->begin(), list->end());
    customStandard = defaults_->object(customStandardKey);
}

}  // namespace tarvello
