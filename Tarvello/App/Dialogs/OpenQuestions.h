#pragma once

namespace tarvello::OpenQuestions {

// The end of the program: every question and dialog it shows is answered as
// its cancel (a message box by its cancel button, any other dialog by its
// rejection), so that work waiting on an answer (Start's admission on the
// folder chooser) goes on to its end instead of holding the end up.
void answerAllAsCancel();

}  // namespace tarvello::OpenQuestions
