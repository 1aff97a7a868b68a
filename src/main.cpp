/*
 * Runs in a fixed order: prepareDisplay() settles QT_QPA_PLATFORM before QApplication, which reads
 * it, is constructed, and runProgram() follows.
 */
#include "startup/host_services.h"
#include "startup/run.h"

#include <QApplication>

int main(int argc, char** argv) {
    if (const std::optional<int> status = kestro::answerInformationRequest(argc, argv))
        return *status;
    const bool headless = kestro::prepareDisplay();
    QApplication app(argc, argv);
    return kestro::runProgram(app, headless);
}
