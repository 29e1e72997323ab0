#pragma once
// Whether the display can give the viewer its OpenGL context.

#include <string>

// Empty when a context of the default surface format can be made current;
// else what is missing, in a few words naming the display.
std::string opengl_problem();
