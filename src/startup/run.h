#pragma once

class QApplication;

namespace kestro {

// Builds the host's services, runs the start-up and then the event loop for as long as the
// status window stays loaded. Returns the program's exit status.
int runProgram(QApplication& app, bool headless);

}  // namespace kestro
