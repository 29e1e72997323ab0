#include "Solvane/app/opengl_check.h"

// No GLEW here: Qt's GL headers are the only GL headers of this file.
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>

#include <cstdlib>

// Without such a context the window would open and stay blank (an X server
// with no GLX, a screen depth with no GL visual).
std::string opengl_problem()
{
    const QSurfaceFormat wanted = QSurfaceFormat::defaultFormat();
    const std::string asked = std::to_string(wanted.majorVersion()) + "." + std::to_string(wanted.minorVersion());
    const char* display = std::getenv("DISPLAY");
    const std::string where = "on display '" + std::string(display ? display : "") + "'";
    QOpenGLContext context;
    context.setFormat(wanted);
    QOffscreenSurface surface;
    surface.setFormat(wanted);
    surface.create();
    if (!context.create() || !context.makeCurrent(&surface))
        return "cannot create an OpenGL " + asked + " core profile context " + where;
    // A context of a lower version is the viewer's own check to report.
    context.doneCurrent();
    return "";
}
