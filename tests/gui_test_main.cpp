// Main of the GUI tests: one QApplication with the program's GL format.
#include <QApplication>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <iostream>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/app/opengl_check.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    SimpleViewer::init_gl(3, 3);
    // Without a context the first viewer would wait forever for its frame.
    const std::string gl_problem = opengl_problem();
    if (!gl_problem.empty()) {
        std::cerr << QFileInfo(QString::fromLocal8Bit(argv[0])).fileName().toStdString() << ": " << gl_problem
                  << std::endl;
        return EXIT_FAILURE;
    }
    return RUN_ALL_TESTS();
}
