#pragma once

namespace tarvello {

// Puts /dev/null on standard input, output and error where the program was
// started with one of them closed (`2>&-`, a launcher or service that closes
// them): the next descriptor opened would take that number, and the log lines
// written to 2 would go into a socket or the display's connection. Runs before
// anything opens a descriptor; a stream that is open stays as it is.
void reserveStandardStreams();

}  // namespace tarvello
