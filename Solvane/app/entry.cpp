#include "Solvane/app/entry.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/app/image_key.h"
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

// Without a display Qt aborts with a core dump; say so plainly instead.
bool display_available()
{
    return env_set("QT_QPA_PLATFORM") || env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
}

} // namespace

void install_hooks(SimpleViewer& viewer, RTracer& rt, SceneBuilder build_scene, std::unique_ptr<SceneIndex>& index,
                   const std::string& name)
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
    viewer.f_init = [&rt, &viewer, name, build_scene, preview] {
        preview->reset();
        try {
            Node::prim.gl_init();
            // A new context for the same widget gets new GL resources, not a second scene.
            if (rt.bvh == nullptr)
                build_scene(rt);
            *preview = std::make_unique<BatchedPreview>(rt.bvh);
        } catch (const std::exception& e) {
            viewer.fail_start(name + ": " + e.what());
        }
    };
    viewer.f_draw = [&viewer, &rt, preview, make_index] {
        if (!*preview)
            return;
        (*preview)->draw(viewer.getCurrentModelViewMatrix(), viewer.getCurrentProjectionMatrix());
        if (rt.index == nullptr)
            QTimer::singleShot(0, &viewer, make_index);
    };
    viewer.setKeyDescription(Qt::Key_L, "Toggles the preview between flat colours and the ray tracer's light");
    viewer.f_keyPress = [&rt, &viewer, preview, make_index](int key, Qt::KeyboardModifiers) {
        if (key == Qt::Key_L && *preview) {
            (*preview)->lit = !(*preview)->lit;
            viewer.update();
        }
        if (key >= Qt::Key_0 && key <= Qt::Key_4)
            make_index();
        show_image_for_key(rt, key);
    };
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

    install_hooks(viewer, rt, build_scene, index, name);

    viewer.show();
    return a.exec();
}
