// Main of the GUI tests: one QApplication with the program's GL format.
#include <QApplication>

#include <gtest/gtest.h>

#include "QGLViewer/simple_viewer.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    SimpleViewer::init_gl(3, 3);
    return RUN_ALL_TESTS();
}
