#version 330 core
// Positions only: the preview draws each shape in one colour.
uniform mat4 projectionMatrix;
uniform mat4 viewMatrix;

in vec3 vertex_in;

void main()
{
    gl_Position = projectionMatrix * viewMatrix * vec4(vertex_in, 1.0);
}
