#version 330 core
// The ray tracer's light without its shadows: ambient 0.3, Lambert 0.7 from a
// point light given in eye space, and a white highlight weighted by "spec".
// "color" lights front faces, "bcolor" back faces.
uniform vec3 color;
uniform vec3 bcolor;
uniform vec3 lightPosition = vec3(300.0, 1000.0, 1000.0);
uniform float spec = 0.0;

in vec3 position_eye;
in vec3 normal_eye;

out vec4 frag_color;

void main()
{
    vec3 n = normalize(normal_eye);
    if (!gl_FrontFacing)
        n = -n;
    vec3 to_light = normalize(lightPosition - position_eye);
    float lambert = 0.3 + 0.7 * max(dot(n, to_light), 0.0);
    vec3 reflected = reflect(normalize(position_eye), n);
    float highlight = spec * pow(max(dot(reflected, to_light), 0.0), 40.0);
    vec3 base = gl_FrontFacing ? color : bcolor;
    frag_color = vec4(min(base * lambert + vec3(highlight), vec3(1.0)), 1.0);
}
