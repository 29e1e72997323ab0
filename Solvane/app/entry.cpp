#include "Solvane/app/entry.h"

#include <QApplication>
#include <QLabel>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/app/image_key.h"
#include "Solvane/app/live_view.h"
#include "Solvane/index/scene_index.h"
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

// Without a display Qt aborts with a core dump; say so plainly instead.
bool display_available()
{
    return env_set("QT_QPA_PLATFORM") || env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
}

} // namespace

void install_hooks(SimpleViewer& viewer, RTracer& rt, SceneBuilder build_scene, std::unique_ptr<SceneIndex>& index,
                   const std::string& name, LiveView* live)
{
    viewer.f_init = [&rt, &viewer, &index, name, build_scene, live] {
        try {
            Node::prim.gl_init();
            if (live != nullptr)
                live->gl_init();
        } catch (const std::exception& e) {
            viewer.fail_start(name + ": " + e.what());
            return;
        }
        // A new context for the same widget gets new GL resources, not a second scene.
        if (rt.bvh == nullptr) {
            build_scene(rt);
            index = std::make_unique<SceneIndex>(rt.bvh);
            rt.index = index.get();
        }
    };
    viewer.f_draw = [&viewer, &rt, live] {
        if (rt.bvh == nullptr)
            return;
        if (live != nullptr && live->active()) {
            live->draw();
            return;
        }
        Node::prim.set_matrices(viewer.getCurrentModelViewMatrix(), viewer.getCurrentProjectionMatrix());
        draw_prim_bvh(rt.bvh);
    };
    viewer.f_keyPress = [&rt, live](int key, Qt::KeyboardModifiers) {
        if (live != nullptr && key == Qt::Key_R && rt.bvh != nullptr) {
            live->toggle();
            return;
        }
        // The image first: the live view then traces the new depth without
        // taking the image's workers' time.
        if (show_image_for_key(rt, key) != nullptr && live != nullptr)
            live->set_depth(key - Qt::Key_0);
    };
    if (live != nullptr)
        viewer.setKeyDescription(Qt::Key_R, QStringLiteral("Switches between the preview and the live ray-traced view "
                                                           "(traced at the depth of the last digit key, 2 at first)"));
}

int run_viewer(int argc, char** argv, SceneBuilder build_scene)
{
    const std::string name = program_name(argc > 0 ? argv[0] : nullptr);
    if (!display_available()) {
        std::cerr << name << ": no display to open a window on (DISPLAY is not set)" << std::endl;
        return EXIT_FAILURE;
    }

    QApplication a(argc, argv);
    SimpleViewer::init_gl(3, 3);
    SimpleViewer viewer(NOIR, 10.0f);
    viewer.setGeometry(10, 10, 800, 800);
    RTracer rt(&viewer);
    std::unique_ptr<SceneIndex> index;
    // After the index, so it goes first: its threads read the index.
    LiveView live(viewer, rt);

    install_hooks(viewer, rt, build_scene, index, name, &live);

    viewer.show();
    return a.exec();
}
