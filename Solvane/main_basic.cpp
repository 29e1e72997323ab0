/*
 * Passes the three-primitive scene's builder to the shared viewer entry, whose result becomes the
 * exit status.
 */
#include "Solvane/app/entry.h"
#include "Solvane/app/scenes.h"

int main(int argc, char** argv)
{
    return run_viewer(argc, argv, build_basic_scene,
                      "Shows one cube, one sphere and one cylinder in an OpenGL window; keys 0 to 4 ray-trace the "
                      "current view, H lists every key.");
}
