#version 330 core
// A quad over the whole window, its corners in clip coordinates: the
// texture's first row is the window's top row, and "coverage" is the part of
// the texture that the window shows (a frame of blocks may overhang it).
uniform vec2 coverage;

in vec2 vertex_in;

out vec2 frame_coord;

void main()
{
    frame_coord = vec2(vertex_in.x + 1.0, 1.0 - vertex_in.y) * 0.5 * coverage;
    gl_Position = vec4(vertex_in, 0.0, 1.0);
}
