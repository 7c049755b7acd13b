// The engine tests run on one thread with one event loop, as the engine does.
#include "EventDispatcher.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Qt's loop unless QUILL_EVENT_LOOP=server: the suite runs a second time
    // on the server's own event loop.
    if (quill::ChosenEventLoop(quill::EventLoopChoice::Qt) == quill::EventLoopChoice::Server) {
        if (auto loop = quill::MakeServerEventDispatcher())
            QCoreApplication::setEventDispatcher(loop.release());
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
