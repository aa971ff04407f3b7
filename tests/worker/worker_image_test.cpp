#include <gtest/gtest.h>
#include <unistd.h>

#include "worker_harness.h"

namespace {

// Neither case may reach the device: none is connected here.
TEST(WorkerImage, EmptyImageFailsTheUpdateWithoutTouchingTheDevice) {
    QTemporaryDir files;
    WorkerHarness::Options options;
    options.interface_type = UART;
    options.firmware_path = files.filePath("empty.bin");
    WriteFile(options.firmware_path, {});
    WorkerHarness h(options);
    h.StartUpdate();
    ASSERT_TRUE(h.WaitFor("finished false"));
    EXPECT_EQ(h.events, (QStringList{"started", "finished false"}));
}

// A path that opens but cannot be read (a directory: what an empty firmware_filename gives)
// must not abort the process or reach the device with a short image.
TEST(WorkerImageDeathTest, UnreadableImageEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs again in a child process: both paths must be the same there.
    for (const QString& path : {QString("/nonexistent/firmware.bin"), QDir::tempPath()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);  // the message goes to standard output
                WorkerHarness::Options options;
                options.interface_type = UART;
                options.firmware_path = path;
                WorkerHarness h(options);
                h.StartUpdate();
                h.WaitFor("finished false", 10000);
            },
            testing::ExitedWithCode(1),
            "File " + path.toStdString() + " not found/could not be opened");
    }
}

}  // namespace
