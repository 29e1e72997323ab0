#version 330 core
// The frame's colour as it is: the texture filters to the nearest texel.
uniform sampler2D frame;

in vec2 frame_coord;

out vec4 frag_color;

void main()
{
    frag_color = vec4(texture(frame, frame_coord).rgb, 1.0);
}
