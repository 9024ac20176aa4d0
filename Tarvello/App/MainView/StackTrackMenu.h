#pragma once

#include <string>
#include <vector>

#include "Tarvello/App/State/AppStateRecords.h"

class QMenu;

namespace tarvello {

class AppState;

// The context menu of an additional track's row.
namespace StackTrackMenu {

struct Item {
    std::string titleKey;  // empty: a divider
    bool enabled = false;
};

// The entries for `ref` as the state has it now. The stack actions act on
// this row alone; remove acts on the selection the row belongs to.
std::vector<Item> items(const AppState& state, const AdditionalTrackRef& ref);

// Fills `menu` and wires the entries that this build can run.
void build(QMenu& menu, AppState& state, const AdditionalTrackRef& ref);

}  // namespace StackTrackMenu

}  // namespace tarvello
