#include "Solvane/app/entry.h"
#include "Solvane/app/scenes.h"

int main(int argc, char** argv)
{
    return run_viewer(argc, argv, build_basic_scene);
}
