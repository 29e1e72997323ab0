#pragma once
// The one window class: an OpenGL viewer that knows nothing about scenes and
// hands every interesting moment of its life to replaceable hooks.

#include <GL/glew.h>

#include <QGLViewer/qglviewer.h>

#include <QCoreApplication>
#include <QGLFormat>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSurfaceFormat>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "Solvane/matrices.h"

class SimpleViewer : public QGLViewer
{
    Vec3 back_color_;
    float scene_radius_;
    bool start_failed_ = false;

public:
    std::function<void()> f_init;
    std::function<void()> f_draw;
    std::function<void(Qt::MouseButton, float, float)> f_mousePress;
    std::function<void(int, Qt::KeyboardModifiers)> f_keyPress;
    std::function<void()> f_animate;
    std::function<void()> f_close;
    std::function<void(Qt::MouseButton, const Vec3&, const Vec3&)> f_mousePress3D;
    // The first page of the library's help window (key H), in Qt rich text;
    // empty keeps the library's own.
    QString help_text;

    // Must run after the QApplication exists and before the first viewer.
    // The viewer is a QOpenGLWidget, which takes its context format from
    // QSurfaceFormat; the QGLFormat default alone would give a compatibility context.
    // The default has no samples: the top-level window only shows the widget's
    // resolved picture, and samples there would be pure cost (see the constructor).
    static void init_gl(int gl_major, int gl_minor)
    {
        QGLFormat glFormat;
        glFormat.setVersion(gl_major, gl_minor);
        glFormat.setProfile(QGLFormat::CoreProfile);
        glFormat.setSampleBuffers(true);
        QGLFormat::setDefaultFormat(glFormat);

        QSurfaceFormat surfaceFormat;
        surfaceFormat.setVersion(gl_major, gl_minor);
        surfaceFormat.setProfile(QSurfaceFormat::CoreProfile);
        surfaceFormat.setDepthBufferSize(24);
        QSurfaceFormat::setDefaultFormat(surfaceFormat);
    }

    SimpleViewer(const Vec3& back_color, float scene_radius)
        : QGLViewer(nullptr, Qt::WindowFlags()),
          back_color_(back_color),
          scene_radius_(scene_radius),
          f_init([] {}),
          f_draw([] {}),
          f_mousePress([](Qt::MouseButton, float, float) {}),
          f_keyPress([](int, Qt::KeyboardModifiers) {}),
          f_animate([] {}),
          f_close([] {}),
          f_mousePress3D([](Qt::MouseButton, const Vec3&, const Vec3&) {})
    {
        // The program writes nothing to disk: no state file on exit.
        setStateFileName(QString());
        // The library draws its axis and grid with calls that a core profile
        // lacks, and this display has no stereo: keys that would do nothing
        // or only show an error are left unbound.
        setShortcut(DRAW_AXIS, 0);
        setShortcut(DRAW_GRID, 0);
        setShortcut(STEREO, 0);
        // Multisampling in the widget's own framebuffer only.
        QSurfaceFormat multisampled = QSurfaceFormat::defaultFormat();
        multisampled.setSamples(4);
        setFormat(multisampled);
    }

    ~SimpleViewer() override = default;

    Mat4 getCurrentModelViewMatrix() const
    {
        GLdouble gl_mvm[16];
        camera()->getModelViewMatrix(gl_mvm);
        return to_mat4(gl_mvm);
    }

    Mat4 getCurrentProjectionMatrix() const
    {
        GLdouble gl_pm[16];
        camera()->getProjectionMatrix(gl_pm);
        return to_mat4(gl_pm);
    }

    // Reports a start-up failure once, stops drawing and ends the event loop
    // with a failure status as soon as it runs (or at once if it already does).
    void fail_start(const std::string& message)
    {
        if (start_failed_)
            return;
        start_failed_ = true;
        std::cerr << message << std::endl;
        QTimer::singleShot(0, [] { QCoreApplication::exit(EXIT_FAILURE); });
    }

    bool start_failed() const { return start_failed_; }

    QString helpString() const override { return help_text.isEmpty() ? QGLViewer::helpString() : help_text; }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        const int px = event->x();
        const int py = event->y();
        const float x = 2.0f * (float(px) / float(width())) - 1.0f;
        const float y = 2.0f * (float(height() - py) / float(height())) - 1.0f;
        f_mousePress(event->button(), x, y);

        const qglviewer::Vec Pq = camera()->unprojectedCoordinatesOf(qglviewer::Vec(px, py, -1.0));
        const qglviewer::Vec Qq = camera()->unprojectedCoordinatesOf(qglviewer::Vec(px, py, 1.0));
        const Vec3 P(float(Pq.x), float(Pq.y), float(Pq.z));
        const Vec3 Dir(float(Qq.x - Pq.x), float(Qq.y - Pq.y), float(Qq.z - Pq.z));
        f_mousePress3D(event->button(), P, Dir);

        QGLViewer::mousePressEvent(event);
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        const int e = event->key();
        if (e == Qt::Key_Escape)
            QCoreApplication::quit();
        f_keyPress(event->key(), event->modifiers());
        QGLViewer::keyPressEvent(event);
    }

    void closeEvent(QCloseEvent*) override { f_close(); }

    void animate() override { f_animate(); }

    void init() override
    {
        makeCurrent();
        glewExperimental = GL_TRUE;
        const GLenum glewErr = glewInit();
        // GLEW probes with a call that a core context rejects; drop that error.
        while (glGetError() != GL_NO_ERROR) {
        }
        if (glewErr != GLEW_OK)
            QMessageLogger().debug("Error %s", reinterpret_cast<const char*>(glewGetErrorString(glewErr)));

        const GLubyte* version = glGetString(GL_VERSION);
        std::cout << "GL VERSION = " << (version ? reinterpret_cast<const char*>(version) : "") << std::endl;

        if (glewErr != GLEW_OK || !has_core_3_3()) {
            fail_start(QCoreApplication::applicationName().toStdString() +
                       ": an OpenGL 3.3 core profile context is required, but this display gives \"" +
                       std::string(version ? reinterpret_cast<const char*>(version) : "none") + "\"");
            return;
        }

        glClearColor(back_color_[0], back_color_[1], back_color_[2], 0.0f);
        setSceneRadius(double(scene_radius_));
        setSceneCenter(qglviewer::Vec(0.0, 0.0, 0.0));
        camera()->showEntireScene();
        f_init();
    }

    void draw() override
    {
        if (start_failed_)
            return;
        makeCurrent();
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // Qt paints once from the resize inside show(), before the window is
        // on screen; the scene waits for the expose, which paints again.
        if (!window_exposed())
            return;
        f_draw();
    }

private:
    bool window_exposed() const
    {
        const QWindow* handle = window()->windowHandle();
        return handle != nullptr && handle->isExposed();
    }

    static bool has_core_3_3()
    {
        GLint major = 0;
        GLint minor = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        while (glGetError() != GL_NO_ERROR) {
        }
        return major > 3 || (major == 3 && minor >= 3);
    }

    static Mat4 to_mat4(const GLdouble m[16])
    {
        Mat4 result(1.0f);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                result[i][j] = float(m[4 * i + j]);
        return result;
    }
};
