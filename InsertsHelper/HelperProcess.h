#pragma once

namespace tarvello::insertshelper {

// Ends this process at once when the application's end of `channel` is gone,
// whatever the plug-ins keep the other threads doing: a helper never outlives
// the program that started it, even one that was killed before the sandbox's
// own guard was armed.
void endWhenApplicationIsGone(int channel);

}  // namespace tarvello::insertshelper
