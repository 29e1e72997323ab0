#version 330 core
// Front faces in "color", back faces (the inside of a cut shape) in "bcolor".
uniform vec3 color;
uniform vec3 bcolor;

out vec4 frag_color;

void main()
{
    frag_color = vec4(gl_FrontFacing ? color : bcolor, 1.0);
}
