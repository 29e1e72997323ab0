#version 330 core
// The eye ray against the unit sphere in the sphere's own frame, so any affine
// placement is exact; the depth written is that of the hit, so spheres and
// meshes cut each other as solids do.
uniform mat4 projectionMatrix;
uniform bool lit = false;
uniform vec3 lightPosition = vec3(300.0, 1000.0, 1000.0);

flat in vec3 origin_local;
in vec3 point_local;
in vec3 point_eye;
flat in mat3 normal_to_eye;
flat in vec3 color;
flat in float spec;

out vec4 frag_color;

void main()
{
    vec3 d = point_local - origin_local;
    float a = dot(d, d);
    float b = dot(origin_local, d);
    // Through the point of the line nearest the centre: no cancellation of
    // two large squares for a small, far sphere.
    vec3 nearest = origin_local - (b / a) * d;
    float disc = 1.0 - dot(nearest, nearest);
    if (disc < 0.0)
        discard;
    float t = (-b - sqrt(a * disc)) / a;
    vec3 hit_eye = t * point_eye;
    vec4 clip = projectionMatrix * vec4(hit_eye, 1.0);
    float depth = 0.5 * (clip.z / clip.w) + 0.5;
    if (depth < 0.0 || depth > 1.0)
        discard;
    gl_FragDepth = depth;

    if (!lit) {
        frag_color = vec4(color, 1.0);
        return;
    }
    vec3 n = normalize(normal_to_eye * (origin_local + t * d));
    vec3 to_light = normalize(lightPosition - hit_eye);
    float lambert = 0.3 + 0.7 * max(dot(n, to_light), 0.0);
    vec3 reflected = reflect(normalize(hit_eye), n);
    float highlight = spec * pow(max(dot(reflected, to_light), 0.0), 40.0);
    frag_color = vec4(min(color * lambert + vec3(highlight), vec3(1.0)), 1.0);
}
