#version 330 core
// A light at the eye: ambient and diffuse in "color" (front) or "bcolor"
// (back), and a white highlight.
uniform vec3 color;
uniform vec3 bcolor;

in vec3 position_eye;
in vec3 normal_eye;

out vec4 frag_color;

void main()
{
    vec3 n = normalize(normal_eye);
    if (!gl_FrontFacing)
        n = -n;
    vec3 to_eye = normalize(-position_eye);
    float diffuse = max(dot(n, to_eye), 0.0);
    float highlight = pow(max(dot(reflect(-to_eye, n), to_eye), 0.0), 40.0);
    vec3 base = gl_FrontFacing ? color : bcolor;
    frag_color = vec4(base * (0.3 + 0.7 * diffuse) + vec3(0.3 * highlight), 1.0);
}
