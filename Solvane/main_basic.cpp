#include "Solvane/entry.h"
#include "Solvane/scenes.h"

int main(int argc, char** argv)
{
    return run_viewer(argc, argv, build_basic_scene);
}
