#include "Solvane/app/entry.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLabel>
#include <QStringList>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/app/image_key.h"
#include "Solvane/app/live_view.h"
#include "Solvane/app/opengl_check.h"
#include "Solvane/image/image_saver.h"
#include "Solvane/image/result_window.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/preview/batched_preview.h"
#include "Solvane/solvane.h"

namespace {

std::string program_name(const char* argv0)
{
    const std::string path = argv0 ? argv0 : "solvane";
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool env_set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Qt aborts with a core dump when there is no display or its X server does
// not answer: ask first and say so plainly. The connection is held until Qt
// has its own, since an X server that loses its last client resets and
// refuses connections for a moment.
class DisplayProbe
{
public:
    DisplayProbe()
    {
        // Another platform chosen by name: Qt's own checks apply.
        if (env_set("QT_QPA_PLATFORM"))
            return;
        if (!env_set("DISPLAY")) {
            if (!env_set("WAYLAND_DISPLAY"))
                problem_ = "no display to open a window on (DISPLAY is not set)";
            return;
        }
        const std::string display = std::getenv("DISPLAY");
        // A server that is resetting (its last client just left) refuses for
        // a moment: ask again a few times before giving up.
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            connect_quietly(display);
            if (xcb_connection_has_error(connection_) == 0)
                return;
            close();
        }
        problem_ = "cannot open display '" + display + "': no X server answers there, or it refused the connection";
    }
    ~DisplayProbe() { close(); }

    DisplayProbe(const DisplayProbe&) = delete;
    DisplayProbe& operator=(const DisplayProbe&) = delete;

    // Empty when a window can open.
    const std::string& problem() const { return problem_; }

    void close()
    {
        if (connection_ != nullptr)
            xcb_disconnect(connection_);
        connection_ = nullptr;
    }

private:
    // A server that refuses prints its reason on standard error: keep the
    // program's message to one line.
    void connect_quietly(const std::string& display)
    {
        std::fflush(stderr);
        const int saved_stderr = dup(STDERR_FILENO);
        const int null_device = open("/dev/null", O_WRONLY);
        if (null_device >= 0) {
            dup2(null_device, STDERR_FILENO);
            ::close(null_device);
        }
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (saved_stderr >= 0) {
            dup2(saved_stderr, STDERR_FILENO);
            ::close(saved_stderr);
        }
    }

    xcb_connection_t* connection_ = nullptr;
    std::string problem_;
};

// --help and --version print and end the program before any window opens;
// every other argument is left to Qt. True when one of them was given.
bool answer_help_or_version(int argc, char** argv, const std::string& name, const char* about)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    // Qt's own options are single-dash words (-platform, -reverse): not -p -l ... nor -v.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QString::fromUtf8(about));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.parse(arguments);
    const bool wants_help = parser.isSet(help) || parser.isSet(QStringLiteral("help-all"));
    if (!wants_help && !parser.isSet(version))
        return false;
    // The parser's help names the program from the application object.
    QCoreApplication app(argc, argv);
    if (wants_help)
        std::cout << parser.helpText().toStdString();
    else
        std::cout << name << " " << SOLVANE_VERSION << std::endl;
    return true;
}

QString help_page(const std::string& name, bool with_live)
{
    const QString live_row = with_live ? QStringLiteral("<tr><td><b>R</b></td><td>switch between the preview and the live "
                                                        "ray-traced view (at the depth of the last digit key, 2 at "
                                                        "first)</td></tr>")
                                       : QString();
    return QStringLiteral(
               "<h2>%1</h2>"
               "<p>Orbit the scene with the mouse; a digit key ray-traces the current view into a window of "
               "its own, one ray per device pixel, with the same camera.</p>"
               "<table>"
               "<tr><td><b>0</b> to <b>4</b></td><td>ray-trace the view with 0 to 4 levels of reflection and "
               "transmission</td></tr>"
               "<tr><td><b>L</b></td><td>the preview in flat colours (the default) or lit by the ray "
               "tracer's light, without shadows</td></tr>"
               "%3"
               "<tr><td><b>Ctrl+S</b></td><td>save the preview as seen, as PNG unless the name ends in another "
               "format's suffix</td></tr>"
               "<tr><td><b>H</b></td><td>this help; the other tabs list every key and mouse binding</td></tr>"
               "<tr><td><b>Escape</b></td><td>quit</td></tr>"
               "</table>"
               "<p>In an image window: %2</p>")
        .arg(QString::fromStdString(name), QString::fromLatin1(kResultWindowKeys), live_row);
}

// The library's help window (H) documents this program's own keys too.
void describe_keys(SimpleViewer& viewer, const std::string& name, bool with_live)
{
    viewer.help_text = help_page(name, with_live);
    for (int depth = 0; depth <= 4; ++depth)
        viewer.setKeyDescription(unsigned(Qt::Key_0 + depth),
                                 QStringLiteral("Ray-traces the current view with depth %1 into a window of its own")
                                     .arg(depth));
    viewer.setKeyDescription(unsigned(Qt::CTRL + Qt::Key_S), QStringLiteral("Saves the preview as seen (PNG)"));
    viewer.setKeyDescription(Qt::Key_L,
                             QStringLiteral("Toggles the preview between flat colours and the ray tracer's light"));
    if (with_live)
        viewer.setKeyDescription(Qt::Key_R, QStringLiteral("Switches between the preview and the live ray-traced view "
                                                           "(traced at the depth of the last digit key, 2 at first)"));
}

bool is_save_key(int key, Qt::KeyboardModifiers modifiers)
{
    return key == Qt::Key_S && modifiers == Qt::ControlModifier;
}

} // namespace

void install_hooks(SimpleViewer& viewer, RTracer& rt, SceneBuilder build_scene, std::unique_ptr<SceneIndex>& index,
                   ImageSaver& preview_saver, const std::string& name, LiveView* live)
{
    // Only ray-traced images need the index: it is made once the first frame
    // is on screen, or at the first image key if that comes sooner.
    auto make_index = [&rt, &index] {
        if (rt.bvh != nullptr && index == nullptr) {
            index = std::make_unique<SceneIndex>(rt.bvh);
            rt.index = index.get();
        }
    };
    // Made in each GL context the viewer goes through, from the one scene.
    auto preview = std::make_shared<std::unique_ptr<BatchedPreview>>();
    viewer.f_init = [&rt, &viewer, name, build_scene, preview, live] {
        preview->reset();
        try {
            Node::prim.gl_init();
            if (live != nullptr)
                live->gl_init();
            // A new context for the same widget gets new GL resources, not a second scene.
            if (rt.bvh == nullptr)
                build_scene(rt);
            *preview = std::make_unique<BatchedPreview>(rt.bvh);
        } catch (const std::exception& e) {
            viewer.fail_start(name + ": " + e.what());
        }
    };
    viewer.f_draw = [&viewer, &rt, preview, make_index, live] {
        if (!*preview)
            return;
        if (live != nullptr && live->active()) {
            live->draw();
            return;
        }
        (*preview)->draw(viewer.getCurrentModelViewMatrix(), viewer.getCurrentProjectionMatrix());
        if (rt.index == nullptr)
            QTimer::singleShot(0, &viewer, make_index);
    };
    // Ctrl+S is the result windows' save, not the library's snapshot dialog.
    viewer.setShortcut(QGLViewer::SAVE_SCREENSHOT, 0);
    viewer.f_keyPress = [&rt, &viewer, &preview_saver, preview, make_index, live](int key,
                                                                                Qt::KeyboardModifiers modifiers) {
        if (is_save_key(key, modifiers)) {
            preview_saver.save(viewer.grabFramebuffer());
            return;
        }
        if (key == Qt::Key_L && *preview) {
            (*preview)->lit = !(*preview)->lit;
            viewer.update();
        }
        if (live != nullptr && key == Qt::Key_R && rt.bvh != nullptr) {
            make_index();
            live->toggle();
            return;
        }
        if (key >= Qt::Key_0 && key <= Qt::Key_4)
            make_index();
        // The image first: the live view then traces the new depth without
        // taking the image's workers' time.
        if (show_image_for_key(rt, key) != nullptr && live != nullptr)
            live->set_depth(key - Qt::Key_0);
    };
    describe_keys(viewer, name, live != nullptr);
}

int run_viewer(int argc, char** argv, SceneBuilder build_scene, const char* about)
{
    const std::string name = program_name(argc > 0 ? argv[0] : nullptr);
    QCoreApplication::setApplicationName(QString::fromStdString(name));
    QCoreApplication::setApplicationVersion(QStringLiteral(SOLVANE_VERSION));
    if (answer_help_or_version(argc, argv, name, about))
        return EXIT_SUCCESS;
    DisplayProbe display;
    if (!display.problem().empty()) {
        std::cerr << name << ": " << display.problem() << std::endl;
        return EXIT_FAILURE;
    }

    QApplication a(argc, argv);
    display.close();  // Qt holds its own connection now
    SimpleViewer::init_gl(3, 3);
    const std::string gl_problem = opengl_problem();
    if (!gl_problem.empty()) {
        std::cerr << name << ": " << gl_problem << std::endl;
        return EXIT_FAILURE;
    }
    SimpleViewer viewer(NOIR, 10.0f);
    viewer.setGeometry(10, 10, 800, 800);
    RTracer rt(&viewer);
    std::unique_ptr<SceneIndex> index;
    ImageSaver preview_saver(&viewer);
    // After the index, so it goes first: its threads read the index.
    LiveView live(viewer, rt);

    install_hooks(viewer, rt, build_scene, index, preview_saver, name, &live);

    viewer.show();
    return a.exec();
}
