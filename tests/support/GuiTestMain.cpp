// The main of the tests that need widgets (console, mailer, tutorial): they
// run on one thread with one event loop, like the programs they test.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Windows are drawn off the screen, also when the test list is collected
    // at build time (without the test's environment).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
