/*
 * Passes the Menger scene's builder to the shared viewer entry, whose result becomes the exit
 * status.
 */
#include "Solvane/app/entry.h"
#include "Solvane/app/scenes.h"

int main(int argc, char** argv)
{
    return run_viewer(argc, argv, build_menger_scene,
                      "Shows the Menger scene in an OpenGL window; keys 0 to 4 ray-trace the current view, H lists "
                      "every key.");
}
