/*
 * Generates the triangle meshes of a cylinder, cone, cube and sphere and draws them through one
 * flat shader. The constructor appends all vertices to one point list, and each shape's indices
 * count from the start of that list, so a single vertex buffer and vertex array serve them all
 * while each shape has its own index buffer. gl_init uploads the lists and has to run, with a GL
 * context current, before set_matrices and the draws. The draw methods differ only in the index
 * list and buffer they pass to draw_mesh.
 */
#include "Solvane/primitives.h"

#include <cmath>

#include "Tessera/shaderprogramflat.h"

namespace {

const double kPi = 3.14159265358979323846;

// Angles accumulate in float, as the meshes were designed; only the
// trigonometry runs in double before each coordinate is rounded.
float cos_scaled(float radius, float angle)
{
    return float(double(radius) * std::cos(double(angle)));
}

float sin_scaled(float radius, float angle)
{
    return float(double(radius) * std::sin(double(angle)));
}

void add_triangle(std::vector<int>& indices, int a, int b, int c)
{
    indices.push_back(a);
    indices.push_back(b);
    indices.push_back(c);
}

// Leaves the new buffer bound; gl_init clears the binding after the last upload.
GLuint upload_indices(const std::vector<int>& indices)
{
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(sizeof(int) * indices.size()), indices.data(), GL_STATIC_DRAW);
    return buffer;
}

} // namespace

Primitives::Primitives()
    : viewMatrix(1.0f), projectionMatrix(1.0f), m_shader_flat(nullptr), m_vao(0), m_vbo(0),
      m_ebo_cube(0), m_ebo_cylinder(0), m_ebo_cone(0), m_ebo_sphere(0)
{
    // The order fixes where each mesh starts in the shared point list.
    add_cylinder(32, 1.0f, m_indices_cylinder);
    // With these side counts the cylinder owns points 0 to 65, the cone 66 to 99, the cube 100 to
    // 109 and the sphere 110 to 1135.
    add_cone(32, 1.0f, m_indices_cone);
    // 1.414 stands close to sqrt(2), so the corners fall at about 0.9998 on x and y, against
    // exactly 1 on z.
    add_cylinder(4, 1.414f, m_indices_cube);
    add_sphere(32, 1.0f, m_indices_sphere);
}

// ---------------------------------------------------------------- meshes

void Primitives::add_cylinder(int sides, float radius, std::vector<int>& indices)
{
    const int beg = int(m_points.size());
    // Starting at 45 degrees puts the four-sided prism's corners on the cube's.
    float a = float(kPi / 4.0);
    const float b = float(2.0 * kPi / double(sides));
    // Points come in pairs: side i has its lower corner at beg + 2 * i and its upper one right
    // after it.
    for (int i = 0; i < sides; ++i) {
        m_points.emplace_back(cos_scaled(radius, a), sin_scaled(radius, a), -1.0f);
        m_points.emplace_back(cos_scaled(radius, a), sin_scaled(radius, a), 1.0f);
        a = a + b;
    }
    const int cb = int(m_points.size());
    m_points.emplace_back(0.0f, 0.0f, -1.0f);
    const int ch = int(m_points.size());
    m_points.emplace_back(0.0f, 0.0f, 1.0f);

    const int sides2 = 2 * sides;
    // The modulo joins the last side to the first: with 4 sides and i = 3, offsets 8 and 9 wrap to
    // 0 and 1.
    auto corner = [beg, sides2](int offset) { return beg + offset % sides2; };
    for (int i = 0; i < sides; ++i) {
        // Two triangles make the wall and one goes to each cap centre, all counterclockwise seen
        // from outside. Swapping two indices would turn a face inward.
        add_triangle(indices, corner(2 * i), corner(2 * i + 2), corner(2 * i + 1));
        add_triangle(indices, corner(2 * i + 3), corner(2 * i + 1), corner(2 * i + 2));
        add_triangle(indices, corner(2 * i + 2), corner(2 * i), cb);
        add_triangle(indices, corner(2 * i + 1), corner(2 * i + 3), ch);
    }
}

void Primitives::add_cone(int sides, float radius, std::vector<int>& indices)
{
    const int beg = int(m_points.size());
    float a = 0.0f;
    const float b = float(2.0 * kPi / double(sides));
    for (int i = 0; i < sides; ++i) {
        // The cone spans z from -0.5 to 0.5, half the height of the cylinder, so a transform that
        // fits one shape does not fit the other.
        m_points.emplace_back(cos_scaled(radius, a), sin_scaled(radius, a), -0.5f);
        a = a + b;
    }
    const int cb = int(m_points.size());
    m_points.emplace_back(0.0f, 0.0f, -0.5f);
    const int ch = int(m_points.size());
    m_points.emplace_back(0.0f, 0.0f, 0.5f);

    auto corner = [beg, sides](int offset) { return beg + offset % sides; };
    for (int i = 0; i < sides; ++i) {
        // The wall triangle runs counterclockwise from outside; the base triangle takes the same
        // edge reversed because it faces down.
        add_triangle(indices, corner(i), corner(i + 1), ch);
        add_triangle(indices, corner(i + 1), corner(i), cb);
    }
}

void Primitives::add_sphere(int sides, float radius, std::vector<int>& indices)
{
    const int beg = int(m_points.size());
    const int nbPara = sides;
    const int nbMeri = sides;
    // Dividing by nbPara + 1 keeps the rings off the poles, which are single points added below.
    // For 32 rings the step is about 5.45 degrees and the latitudes run from about -84.5 to 84.5.
    const float a1 = float((180.0 / double(nbPara + 1)) * kPi / 180.0);
    const float a2 = float((360.0 / double(nbMeri)) * kPi / 180.0);

    for (int i = 0; i < nbPara; ++i) {
        const float angle = float(double(float(i + 1) * a1) - kPi / 2.0);
        const float z = sin_scaled(radius, angle);
        const float rad = cos_scaled(radius, angle);
        for (int j = 0; j < nbMeri; ++j) {
            const float longitude = float(j) * a2;
            m_points.emplace_back(cos_scaled(rad, longitude), sin_scaled(rad, longitude), z);
        }
    }
    const int south = int(m_points.size());
    m_points.emplace_back(0.0f, 0.0f, -radius);
    const int north = int(m_points.size());
    m_points.emplace_back(0.0f, 0.0f, radius);

    // Rings are stored from south to north, nbMeri points each, so ring 1, point 0 is at beg +
    // nbMeri.
    auto vertex = [beg, nbMeri](int ring, int j) { return beg + ring * nbMeri + j; };
    // Each pass joins ring i to the one above it, so the last ring starts no band; the pole fans
    // below close the two ends.
    for (int i = 0; i + 1 < nbPara; ++i) {
        for (int j = 0; j < nbMeri; ++j) {
            const int jn = (j + 1) % nbMeri;
            add_triangle(indices, vertex(i, j), vertex(i, jn), vertex(i + 1, jn));
            add_triangle(indices, vertex(i + 1, jn), vertex(i + 1, j), vertex(i, j));
        }
    }
    for (int j = 0; j < nbMeri; ++j)
        add_triangle(indices, south, vertex(0, (j + 1) % nbMeri), vertex(0, j));
    for (int j = 0; j < nbMeri; ++j)
        add_triangle(indices, north, vertex(nbPara - 1, j), vertex(nbPara - 1, (j + 1) % nbMeri));
}

// ---------------------------------------------------------------- GPU side

void Primitives::gl_init()
{
    // A second call comes with a new context: the objects of the old one went
    // with it, so the old program is dropped without touching GL. It is
    // created first so that a shader failure leaves nothing half made.
    m_shader_flat = new ShaderProgramFlat();

    glGenBuffers(1, &m_vbo);
    glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(Vec3) * m_points.size()), m_points.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);

    glGenVertexArrays(1, &m_vao);
    glBindVertexArray(m_vao);
    // glVertexAttribPointer records the buffer bound to GL_ARRAY_BUFFER at the time of the call,
    // so m_vbo must be bound again by then.
    glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
    glEnableVertexAttribArray(GLuint(m_shader_flat->idOfVertexAttribute));
    glVertexAttribPointer(GLuint(m_shader_flat->idOfVertexAttribute), 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    // The index buffer binding belongs to the vertex array, so the array is released before the
    // uploads below; draw_mesh binds the index buffer it needs.
    glBindVertexArray(0);

    m_ebo_cube = upload_indices(m_indices_cube);
    m_ebo_cone = upload_indices(m_indices_cone);
    m_ebo_cylinder = upload_indices(m_indices_cylinder);
    m_ebo_sphere = upload_indices(m_indices_sphere);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

// Called once per frame before any draw. libQGLViewer's after-draw step turns
// depth testing off and, in a core context, cannot restore it (its attribute
// stack does not exist there), so every frame turns it on again.
void Primitives::set_matrices(const Mat4& view, const Mat4& projection)
{
    glEnable(GL_DEPTH_TEST);
    viewMatrix = view;
    projectionMatrix = projection;
}

// ebo must hold the same list as indices, whose size alone sets how many indices are read. The
// shader pointer is null until gl_init has run.
void Primitives::draw_mesh(GLuint ebo, const std::vector<int>& indices, const Mat4& transfo, const Vec3& color) const
{
    m_shader_flat->startUseProgram();
    // The shader receives model and view as one product, with transfo applied to the vertices
    // first.
    m_shader_flat->sendViewMatrix(viewMatrix * transfo);
    m_shader_flat->sendProjectionMatrix(projectionMatrix);
    // Both colour uniforms get the same value, which leaves the mesh in one colour.
    glUniform3fv(m_shader_flat->idOfColorUniform, 1, &color[0]);
    glUniform3fv(m_shader_flat->idOfBColorUniform, 1, &color[0]);
    glBindVertexArray(m_vao);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
    glDrawElements(GL_TRIANGLES, GLsizei(indices.size()), GL_UNSIGNED_INT, nullptr);
    // Done while the vertex array is still bound, so that the array does not keep this shape's
    // index buffer.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    m_shader_flat->stopUseProgram();
}

void Primitives::draw_cube(const Mat4& transfo, const Vec3& color) const
{
    draw_mesh(m_ebo_cube, m_indices_cube, transfo, color);
}

void Primitives::draw_cylinder(const Mat4& transfo, const Vec3& color) const
{
    draw_mesh(m_ebo_cylinder, m_indices_cylinder, transfo, color);
}

void Primitives::draw_cone(const Mat4& transfo, const Vec3& color) const
{
    draw_mesh(m_ebo_cone, m_indices_cone, transfo, color);
}

void Primitives::draw_sphere(const Mat4& transfo, const Vec3& color) const
{
    draw_mesh(m_ebo_sphere, m_indices_sphere, transfo, color);
}
