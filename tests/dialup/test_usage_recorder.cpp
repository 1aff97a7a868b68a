/*
 * An empty Qt test class handed to KESTRO_TEST_MAIN; it declares no test slots.
 */
#include "fakes/test_main.h"
class UsageRecorderTest : public QObject {
    Q_OBJECT
};
KESTRO_TEST_MAIN(UsageRecorderTest)
#include "test_usage_recorder.moc"
