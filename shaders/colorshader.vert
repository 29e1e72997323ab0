#version 330 core
uniform mat4 projectionMatrix;
uniform mat4 viewMatrix;

in vec3 vertex_in;

void main()
{
    gl_Position = projectionMatrix * viewMatrix * vec4(vertex_in, 1.0);
}
