#version 330 core
// Lighting happens in eye space; normals go through the normal matrix.
uniform mat4 projectionMatrix;
uniform mat4 viewMatrix;
uniform mat4 normalMatrix;

in vec3 vertex_in;
in vec3 normal_in;

out vec3 position_eye;
out vec3 normal_eye;

void main()
{
    vec4 position = viewMatrix * vec4(vertex_in, 1.0);
    position_eye = position.xyz;
    normal_eye = (normalMatrix * vec4(normal_in, 0.0)).xyz;
    gl_Position = projectionMatrix * position;
}
