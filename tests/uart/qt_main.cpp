#include <gtest/gtest.h>

#include <QCoreApplication>

// Serial ports need an application object for their event dispatchers.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
