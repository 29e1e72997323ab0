#version 330 core
// One screen-aligned quad per sphere (vertices 4s to 4s + 3 carry sphere s),
// covering the projection of the sphere's bounding sphere. The quad lies in
// the eye-space plane through the front of that bound, so every ray that
// meets the sphere crosses the quad first; the bound lies wholly behind the
// near plane (the caller draws the others as meshes).
uniform mat4 projectionMatrix;
uniform mat4 viewMatrix;
uniform mat4 inverseViewMatrix;

in vec4 center_radius;  // world centre and bounding radius
in mat4 inverse_model;  // world to the sphere's own frame
in vec3 color_in;
in float spec_in;

flat out vec3 origin_local;   // the eye in the sphere's frame
out vec3 point_local;         // this quad point in the sphere's frame
out vec3 point_eye;           // and in eye space: the same ray parameter
flat out mat3 normal_to_eye;  // local normals to eye space
flat out vec3 color;
flat out float spec;

void main()
{
    vec3 c = (viewMatrix * vec4(center_radius.xyz, 1.0)).xyz;
    float r = center_radius.w;
    float z_front = c.z + r;
    // A point p of the bound meets the plane at p * t with t = z_front / p.z
    // in [k, 1]; the extremes of that product lie at the corners.
    float k = z_front / (c.z - r);
    vec2 lo = min(c.xy - r, (c.xy - r) * k);
    vec2 hi = max(c.xy + r, (c.xy + r) * k);
    vec2 corner = vec2((gl_VertexID & 1) != 0 ? hi.x : lo.x, (gl_VertexID & 2) != 0 ? hi.y : lo.y);
    point_eye = vec3(corner, z_front);

    mat4 local_from_eye = inverse_model * inverseViewMatrix;
    origin_local = (local_from_eye * vec4(0.0, 0.0, 0.0, 1.0)).xyz;
    point_local = (local_from_eye * vec4(point_eye, 1.0)).xyz;
    normal_to_eye = transpose(mat3(local_from_eye));
    color = color_in;
    spec = spec_in;
    gl_Position = projectionMatrix * vec4(point_eye, 1.0);
}
