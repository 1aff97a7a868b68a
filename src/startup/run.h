#pragma once

#include <optional>

class QApplication;

namespace kestro {

// Builds the host's services, runs the start-up and then the event loop for as long as the
// status window stays loaded. Returns the program's exit status.
int runProgram(QApplication& app, bool headless);

// Answers --help, --version, --new-key and --usage before anything else exists (no display, no
// service is needed): prints the answer and returns the exit status. nullopt for every other
// command line.
std::optional<int> answerInformationRequest(int argc, char** argv);

}  // namespace kestro
